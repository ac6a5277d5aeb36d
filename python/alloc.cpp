// The module's allocator: every C++ allocation inside the module (the
// runtime's frames and jobs, transfers, bodies, headers, records), the
// C++ library linked into it included, goes to mimalloc, whose per-thread
// heaps take a block freed on another thread back without a lock. The
// operators stay inside the module: its version script (exports.map) makes
// every symbol but the entry point local, so the rest of the process keeps
// its own allocator. (A visibility attribute cannot do this: <new> declares
// the operators with default visibility.) libcurl is handed the same
// allocator at its global set-up. Sanitizer builds leave this file out.
#include <mimalloc.h>

#include <cstddef>
#include <new>

namespace {
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

inline void* take(std::size_t n) {
  void* p = mi_malloc(n);
  if (p == nullptr) out_of_memory();
  return p;
}

inline void* take_aligned(std::size_t n, std::align_val_t a) {
  void* p = mi_malloc_aligned(n, static_cast<std::size_t>(a));
  if (p == nullptr) out_of_memory();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }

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
#include <cstdlib>
#include <new>

namespace {
[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

#if MI_MALLOC_VERSION >= 300
// mimalloc 3 hands a block freed on another thread back to the heap of the
// thread that allocated it, and that heap takes it only when its thread
// next allocates: a response body of many megabytes, built on an idle I/O
// thread and released on the caller's, would stay resident beside the
// Python strings made of it. Blocks this large come from the C library
// instead, which maps each one on its own and unmaps it when it is freed,
// on any thread. (mimalloc 2 releases such a block at once.)
constexpr std::size_t kOwnMapping = std::size_t{32} << 20;

inline void* grab(std::size_t n) noexcept { return n >= kOwnMapping ? std::malloc(n) : mi_malloc(n); }

inline void give(void* p) noexcept {
  if (p == nullptr) return;
  if (mi_is_in_heap_region(p)) {
    mi_free(p);
  } else {
    std::free(p);
  }
}
#else
inline void* grab(std::size_t n) noexcept { return mi_malloc(n); }
inline void give(void* p) noexcept { mi_free(p); }
#endif

inline void* take(std::size_t n) {
  void* p = grab(n);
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
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return grab(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return grab(n); }
void* operator new(std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }

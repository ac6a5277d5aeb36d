// The module's allocator: every C++ allocation inside the module (the
// runtime's frames and jobs, transfers, bodies, headers, records), the
// C++ library linked into it included, goes to mimalloc, whose per-thread
// heaps take a block freed on another thread back without a lock. The
// operators are hidden in the module, so the rest of the process keeps its
// own allocator; libcurl is handed the same allocator at its global set-up.
#include <mimalloc.h>

#include <cstddef>
#include <new>

#define VELMORA_ALLOC_API __attribute__((visibility("hidden")))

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

VELMORA_ALLOC_API void* operator new(std::size_t n) { return take(n); }
VELMORA_ALLOC_API void* operator new[](std::size_t n) { return take(n); }
VELMORA_ALLOC_API void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n); }
VELMORA_ALLOC_API void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n); }
VELMORA_ALLOC_API void* operator new(std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
VELMORA_ALLOC_API void* operator new[](std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
VELMORA_ALLOC_API void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}
VELMORA_ALLOC_API void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n, static_cast<std::size_t>(a));
}

VELMORA_ALLOC_API void operator delete(void* p) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete[](void* p) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
VELMORA_ALLOC_API void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }

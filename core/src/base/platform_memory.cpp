#include "base/platform_memory.h"

#include <malloc.h>

// A sanitizer's allocator owns the heap in its builds: glibc's arenas are not in use there, and
// trimming them faults.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYR_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VYR_SANITIZER_HEAP 1
#endif
#endif

namespace vyr::platform {

void release_free_memory() {
#if defined(VYR_SANITIZER_HEAP)
#elif defined(_WIN32)
    _heapmin();
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace vyr::platform

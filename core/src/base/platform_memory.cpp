#include "base/platform_memory.h"

#include <malloc.h>

namespace vyr::platform {

void release_free_memory() {
#if defined(_WIN32)
    _heapmin();
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace vyr::platform

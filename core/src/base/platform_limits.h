// Limits the operating system sets on a process, kept in one place.
#pragma once

#include <cstddef>
#include <limits>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace vyr::platform {

// How many descriptors (sockets included) the process may have open, after raising its soft limit
// to the hard one. Windows sockets have no such limit: the largest size_t there.
inline std::size_t raise_open_file_limit() {
#ifdef _WIN32
    return std::numeric_limits<std::size_t>::max();
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
#endif
}

}  // namespace vyr::platform

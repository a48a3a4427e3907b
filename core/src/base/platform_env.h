// The process environment: reading a value handed over in it once, setting one for children.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#ifdef _WIN32
#include "base/platform_windows.h"
#endif

namespace vyr::platform {

// Takes a variable out of the environment: returns its value and removes it, so that no child
// of this process inherits it. On Linux its text in the process's start-up environment (what
// /proc/<pid>/environ shows) is overwritten as well. Nothing when the variable is not set.
inline std::optional<std::string> take_env(const char* name) {
#ifdef _WIN32
    DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::string value(n, '\0');
    n = GetEnvironmentVariableA(name, value.data(), n);
    value.resize(n);
    SetEnvironmentVariableA(name, nullptr);
    _putenv_s(name, "");  // the C runtime keeps a copy of its own; an empty value removes it
    return value;
#else
    char* found = std::getenv(name);
    if (!found) return std::nullopt;
    std::string value(found);
    // getenv points into the entry "NAME=value"; the entry's memory stays after unsetenv (the C
    // library never frees it), so it is wiped once the variable is out of the list.
    const std::size_t name_len = std::strlen(name);
    char* entry = found - name_len - 1;
    ::unsetenv(name);
    std::memset(entry, 0, name_len + 1 + value.size());
    return value;
#endif
}

// Sets a variable for this process and the children it starts, unless it is set already.
// False when it could not be set.
inline bool set_env_default(const char* name, const char* value) {
#ifdef _WIN32
    if (std::getenv(name)) return true;
    // _putenv_s changes the C runtime's copy and the system's, which children inherit.
    return _putenv_s(name, value) == 0;
#else
    return ::setenv(name, value, 0) == 0;
#endif
}

}  // namespace vyr::platform

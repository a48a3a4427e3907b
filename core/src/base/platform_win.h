// What the node does differently on Windows beyond sockets: the console and command line, and
// where TLS finds the certificates it trusts.
#pragma once

#ifdef _WIN32
#include "base/platform_windows.h"
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <string>
#include <vector>
#endif

namespace vyr::platform {

// OpenSSL on Windows has no certificate store of its own (no /etc/ssl): an HTTPS client built on
// it verifies servers against the system's store instead. Elsewhere OpenSSL's default store is
// the system's.
#ifdef _WIN32
inline constexpr bool TLS_USES_SYSTEM_STORE = true;
#else
inline constexpr bool TLS_USES_SYSTEM_STORE = false;
#endif

// Called first thing in main(). On Windows the node writes UTF-8 (Russian log lines, help texts),
// which a console shows garbled unless its code page is UTF-8, and main() receives its arguments
// in the ANSI code page, which cannot carry most non-ASCII text. This switches the console (if
// there is one) to UTF-8 and replaces argc and argv with the command line as the system holds it
// (UTF-16), converted to UTF-8. The replacement lives until the process ends. Standard output
// and standard error are switched to binary mode, so that each line ends with a line feed alone,
// as on every other system, instead of the C runtime's carriage return and line feed.
inline void use_utf8_console(int& argc, char**& argv) {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return;  // keep the ANSI arguments
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    storage.clear();
    for (int i = 0; i < count; ++i) storage.push_back(utf8_from_wide(wide[i]));
    LocalFree(wide);
    pointers.clear();
    for (auto& arg : storage) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
#else
    (void)argc;
    (void)argv;
#endif
}

}  // namespace vyr::platform

// vyr_test_ctrl_c PID (Windows): presses Ctrl-C in the console of process PID, as a user at that
// console would, and ends. A process started without a console window still has a console of its
// own, and Ctrl-C reaches only the processes attached to it; a test program that attached itself
// would lose its own console (and its output there), so this small program does it instead.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long pid = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (pid == 0 || *end != '\0') {
        std::fprintf(stderr, "usage: vyr_test_ctrl_c PID\n");
        return 2;
    }
    FreeConsole();
    if (!AttachConsole(static_cast<DWORD>(pid))) {
        std::fprintf(stderr, "vyr_test_ctrl_c: cannot attach to the console of %lu (error %lu)\n", pid,
                     GetLastError());
        return 1;
    }
    // Ctrl-C reaches every process of the console, this one too: it is ignored here.
    SetConsoleCtrlHandler(nullptr, TRUE);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        const DWORD error = GetLastError();
        FreeConsole();
        std::fprintf(stderr, "vyr_test_ctrl_c: Ctrl-C not sent (error %lu)\n", error);
        return 1;
    }
    FreeConsole();
    return 0;
}
#else
int main() { return 2; }  // Windows only: POSIX tests send SIGINT themselves
#endif

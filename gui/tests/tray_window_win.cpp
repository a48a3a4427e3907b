// The tray's own window on Windows, checked from outside: it must be a hidden top-level window.
// A message-only window is invisible to FindWindow, never receives the "TaskbarCreated"
// broadcast of a restarted Explorer and cannot take the foreground for the tray menu.
// Exit status 0 when the window is right, 1 when not, 2 when no tray could be made.
#include "tray.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

int main() {
    auto made = vyr::gui::create_tray();
    if (!made.tray) {
        std::printf("no tray: %s\n", made.error.c_str());
        return 2;
    }
    // FindWindow looks at top-level windows only (wine also shows it message-only windows,
    // whose parent then is not the desktop).
    HWND window = FindWindowW(L"VyrTrayWindow", nullptr);
    if (!window || GetAncestor(window, GA_PARENT) != GetDesktopWindow()) {
        std::printf("the tray window is not a top-level window\n");
        return 1;
    }
    if (IsWindowVisible(window)) {
        std::printf("the tray window is visible\n");
        return 1;
    }
    std::printf("the tray window is a hidden top-level window\n");
    return 0;
}

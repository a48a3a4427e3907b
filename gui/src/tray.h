// The notification-area icon with its menu: "Show window", "Start node", "Stop node", "Exit".
// Windows: Shell_NotifyIcon. Linux: an AppIndicator (StatusNotifierItem), loaded at run time so
// that a desktop without one only loses the tray.
#pragma once

#include "qr.h"

#include <memory>
#include <string>
#include <vector>

namespace vyr::gui {

enum class TrayItem { ShowWindow, StartNode, StopNode, Exit };

// The icon: a 32 x 32 RGBA image, transparent but for a disc, green while the node runs, grey
// otherwise.
Image make_icon(bool running);

class Tray {
public:
    virtual ~Tray() = default;

    // Icon image and menu enabling for the node's state: "Start node" enabled exactly when not
    // running, "Stop node" exactly when running.
    virtual void set_running(bool running) = 0;

    // Runs the tray's own event processing, then hands over the menu items clicked since the
    // last call, oldest first. Clicks on the icon itself carry no action and are discarded.
    virtual std::vector<TrayItem> take_menu_events() = 0;
};

struct TrayResult {
    std::unique_ptr<Tray> tray;  // absent when the system offers no tray
    std::string error;           // why, when absent
};

// Creates the tray in the not-running state, tooltip "VYR Client".
TrayResult create_tray();

}  // namespace vyr::gui

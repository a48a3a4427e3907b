// What the window's controls and the tray menu do to App, apart from the drawing.
#pragma once

#include "tray.h"

#include <functional>
#include <vector>

namespace vyr::gui {

class App;

// A click on a mode tab: nothing for the current mode's tab, else App::switch_mode (which
// refuses while a node runs).
void click_mode_tab(App& app, bool host_tab);
// A click on the power button: stop a running node, else start one.
void click_power_button(App& app);
// Menu items clicked in the tray, in order: start, stop, exit (quit requested); "Show window"
// calls `show_window`.
void handle_tray_items(App& app, const std::vector<TrayItem>& items, const std::function<void()>& show_window);

}  // namespace vyr::gui

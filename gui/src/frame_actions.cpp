/*
 * Turns clicks on the window's controls and on the tray menu into calls on App, choosing the call
 * from App's present state.
 */
#include "frame_actions.h"

#include "app.h"

namespace vyr::gui {

void click_mode_tab(App& app, bool host_tab) {
    if (host_tab == app.config.host_mode) return;
    app.switch_mode(host_tab);
}

void click_power_button(App& app) {
    if (app.has_child()) app.stop();
    else app.start();
}

void handle_tray_items(App& app, const std::vector<TrayItem>& items, const std::function<void()>& show_window) {
    for (TrayItem item : items) {
        switch (item) {
            case TrayItem::StartNode: app.start(); break;
            case TrayItem::StopNode: app.stop(); break;
            case TrayItem::Exit: app.quit_requested = true; break;
            // Calling an empty std::function throws std::bad_function_call, so show_window is
            // tested first.
            case TrayItem::ShowWindow:
                if (show_window) show_window();
                break;
        }
    }
}

}  // namespace vyr::gui

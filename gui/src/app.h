// The panel's application record: settings, the node process and its log, the node list and
// host selection. The window draws from it every frame and calls its operations; everything
// here runs on the user-interface thread and never blocks on the node.
#pragma once

#include "channel.h"
#include "config.h"
#include "logfile.h"
#include "nodes.h"
#include "platform.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyr::gui {

// Where the application finds its surroundings. Unset members take the real ones; tests set
// them to a core of their choice, a temporary logs directory and a local tracker.
struct AppOptions {
    std::optional<std::filesystem::path> core_path;  // else locate_core()
    std::optional<std::filesystem::path> logs_dir;   // else logs_dir()
    // Stands in for the built-in tracker when the settings name none: passed with
    // "--tracker-host" to starts (else DEFAULT_TRACKER_URL) and to the node listing (else
    // nothing, so the node's own default applies). The settings' `tracker` wins over it.
    std::optional<std::string> tracker_url;
};

class App {
public:
    // The startup sequence: locate the core, load and repair the settings, log the settings
    // warning, open the log file, restore the last host, save the settings.
    App();
    explicit App(AppOptions options);
    ~App();  // a node still running is terminated (on_exit is the orderly way)
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- the node process -------------------------------------------------------------------
    void start();                     // starts a node for the current settings unless one runs
    void stop();                      // stops the running node; always logs "[ui] stopped"
    void poll_core();                 // per frame: take waiting lines, notice an exited node
    void on_exit();                   // the window closes: save settings, end the node
    void set_running(bool running);   // stores the flag and calls on_running_changed
    void push_line(std::string text, Level level);  // every log line goes through here
    void open_log_file();             // once at startup (the constructor calls it)
    bool has_child() const { return child_.has_value(); }

    // The host's access code "VYR-..." from the newest valid "[CODE] " log line.
    std::optional<std::string> access_code() const;
    // Mode tabs: refused with a warning while a node runs; saves on a change.
    void switch_mode(bool host_mode);
    // The log view's "папка" button: create the logs directory and open it.
    void open_logs_folder() const;

    // --- node list and host selection -------------------------------------------------------
    void poll_nodes();                // per frame: take a finished fetch, start one every 15 s
    void refresh_nodes();             // starts a fetch unless one runs
    bool fetching_nodes() const { return nodes_rx_.has_value(); }
    void github_select(const std::string& s);  // does not save; its callers do
    bool add_host();                  // "Добавить": false (and nothing done) for an empty input
    void select_saved_host(const std::string& target);
    void remove_saved_host(const std::string& target);
    void select_tracker_node(const std::string& title);
    void restore_last_host();         // once at startup (the constructor calls it)

    // --- the tracker setting -----------------------------------------------------------------
    // The settings' tracker (trimmed) if set, else the built-in one: what starts pass with
    // "--tracker-host".
    std::string tracker_for_start() const;
    // What the node listing passes with "--tracker-host": the settings' tracker if set, else
    // nothing (the node's own default).
    std::optional<std::string> tracker_for_listing() const;
    // The tracker field was changed: probe the new URL with the node ("--tracker-probe") and
    // fetch the node list from it. A blank field means the built-in tracker; nothing is probed.
    void tracker_changed();
    // Per frame: take a finished probe; probe again if the field changed meanwhile.
    void poll_tracker_check();
    bool checking_tracker() const { return check_rx_.has_value(); }

    // The polls, in frame order.
    void poll() {
        poll_core();
        poll_nodes();
        poll_tracker_check();
    }

    // --- state the window reads and edits ---------------------------------------------------
    Config config;
    std::string entry_text;             // the guest's target: a token or a short code
    std::vector<LogLine> log_lines;     // oldest first; the "очистить" button clears it
    std::string status = "Idle";        // "Idle", "Running" or "Error: ..."
    std::filesystem::path core_path;
    bool running = false;
    std::vector<NodeRow> tracker_nodes;
    std::vector<NodeRow> saved_hosts;   // newest first
    std::optional<std::chrono::steady_clock::time_point> last_nodes_result;
    std::optional<std::string> selected_host;
    std::string add_host_input;
    bool add_host_open = false;
    bool quit_requested = false;
    TrackerCheck tracker_check;         // shown beside the tracker field

    // Called by set_running after the flag changed hands, for the tray icon and menu.
    std::function<void(bool running)> on_running_changed;

private:
    void drain_lines();
    void finish_exit();
    void start_tracker_check(const std::string& url);

    AppOptions options_;
    std::optional<platform::AppendFile> log_file_;
    std::optional<platform::ChildProcess> child_;
    std::optional<Receiver<std::string>> lines_rx_;
    // Set when the node was seen to exit and its last lines are still on their way.
    std::optional<std::chrono::steady_clock::time_point> exit_seen_;
    std::optional<Receiver<std::vector<NodeRow>>> nodes_rx_;
    std::optional<Receiver<TrackerCheck>> check_rx_;
    bool startup_check_done_ = false;
};

// The access code in a log: the newest line that, trimmed, begins with "[CODE] " and carries
// 8 to 12 of A-Z and 0-9 (after an optional "VYR-"); lines failing the test are passed over.
std::optional<std::string> find_access_code(const std::vector<LogLine>& lines);

}  // namespace vyr::gui

// The window's decisions and actions, without a window: badge and status line, mode tabs, the
// access-code card, saved hosts, the power button and the tray menu, the tray icon.
#include "app.h"
#include "frame_actions.h"
#include "frame_logic.h"
#include "test_env.h"
#include "tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace vyr::gui {
namespace {

using ::testing::ElementsAre;

// A UDP socket on 0.0.0.0 at a system-chosen port, held until the end of the test.
class HeldUdpPort {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port. Only getsockname can tell
    // which one it was, so it has to follow bind, and ntohs turns the answer into host byte order.
    HeldUdpPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldUdpPort() { ::close(fd_); }
    // The object owns its descriptor: a copy would close the same number twice and release the
    // port while the other object still counts on it.
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The temporary lives to the end of the return expression, so the port is read while the socket is
// open and the socket is closed before the caller goes on. That leaves the port open for a node to
// bind.
std::uint16_t free_udp_port() { return HeldUdpPort().port(); }

// A tray that records what the window tells it.
class RecordingTray : public Tray {
public:
    // Appends even when the value repeats, so a test can check the number and order of the
    // notifications, not just the last state.
    void set_running(bool running) override { states.push_back(running); }
    // Always empty: the tests hand their menu items straight to handle_tray_items.
    std::vector<TrayItem> take_menu_events() override { return {}; }
    // The menu's enabling as set_running leaves it.
    bool start_enabled() const { return states.empty() || !states.back(); }
    // Before the first set_running call the tray counts as stopped: Start is enabled and Stop is
    // not.
    bool stop_enabled() const { return !states.empty() && states.back(); }
    std::vector<bool> states;
};

class Frame : public test::TempHome {
protected:
    // A node that stays up until it is stopped (and sends nothing anywhere).
    AppOptions long_running_node() { return options(script("node.sh", "echo '=== node up ==='\nexec sleep 60\n")); }
    // Host mode on a port that is free.
    static void host_on_free_port(App& app) {
        app.config.host_mode = true;
        app.config.local_test = true;
        // The config keeps the port as text, hence the conversion.
        app.config.port = std::to_string(free_udp_port());
    }
};

TEST(StatusBadge, ErrorFirstThenRunningThenDisconnected) {
    struct Case {
        std::string status;
        bool running;
        Badge badge;
        ColouredText line;
    };
    const Badge error{"ОШИБКА", colours::ERROR_RED, colours::CARD_FILL};
    const Badge connected{"ПОДКЛЮЧЕНО", colours::ACCENT, colours::CONNECTED_FILL};
    const Badge disconnected{"ОТКЛЮЧЕНО", colours::SECONDARY, colours::CARD_FILL};
    // The status text is looked at before the running flag: "Error: core not found" gives the
    // error badge although running is true. "Error" alone is enough, while "Erro" falls through to
    // the flag. The line colours are written as numbers, which also pins the values behind the
    // colour constants.
    const Case cases[] = {
        {"Error: port busy", false, error, {"Error: port busy", {255, 120, 120}}},
        {"Error: core not found", true, error, {"Error: core not found", {255, 120, 120}}},
        {"Error", false, error, {"Error", {255, 120, 120}}},
        {"Erro", false, disconnected, {"не подключено", {140, 140, 140}}},
        {"Running", true, connected, {"соединение активно", {0, 224, 184}}},
        {"Idle", false, disconnected, {"не подключено", {140, 140, 140}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_badge(c.status, c.running), c.badge);
        EXPECT_EQ(status_line(c.status, c.running), c.line);
    }
    // The caption takes the running flag alone, so an error status has no influence on it.
    EXPECT_STREQ(power_caption(true), "ПОДКЛЮЧЕНО");
    EXPECT_STREQ(power_caption(false), "ПОДКЛЮЧИТЬСЯ");
}

TEST_F(Frame, PortBusyShowsTheErrorBadgeUntilAStopReplacesTheStatus) {
    HeldUdpPort held;
    App app(long_running_node());
    host_on_free_port(app);
    // Replaces the free port set just above with the one this test holds. The held socket must
    // stay open across the click, or the start would find the port free.
    app.config.port = std::to_string(held.port());

    click_power_button(app);
    EXPECT_FALSE(app.has_child());
    EXPECT_EQ(app.status, "Error: port busy");
    EXPECT_EQ(status_badge(app.status, app.running).text, std::string("ОШИБКА"));
    EXPECT_EQ(status_line(app.status, app.running), (ColouredText{"Error: port busy", colours::ERROR_RED}));

    // No child exists at this point, yet stop() still replaces the error status, and that is what
    // clears the badge.
    app.stop();
    EXPECT_EQ(status_badge(app.status, app.running).text, std::string("ОТКЛЮЧЕНО"));
}

TEST_F(Frame, ModeTabsAreLockedWhileTheNodeRuns) {
    App app(long_running_node());
    host_on_free_port(app);
    click_power_button(app);
    // The lock can only be seen with a live node, so the test ends here if the start failed.
    ASSERT_TRUE(app.has_child());
    EXPECT_EQ(status_badge(app.status, app.running).text, std::string("ПОДКЛЮЧЕНО"));

    // The line count is taken after the start, so lines logged by the start itself do not disturb
    // the comparison.
    const auto lines_before = app.log_lines.size();
    click_mode_tab(app, /*host_tab=*/true);  // the current mode's tab: nothing at all
    EXPECT_EQ(app.log_lines.size(), lines_before);

    // Asking for the other mode is refused: host_mode stays true and a warning becomes the newest
    // log line.
    click_mode_tab(app, /*host_tab=*/false);
    EXPECT_TRUE(app.config.host_mode);
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] сначала останови соединение", Level::Warn}));

    // The same button starts and stops; which one it does depends on whether the node runs.
    click_power_button(app);  // stops
    EXPECT_FALSE(app.has_child());
    click_mode_tab(app, false);
    EXPECT_FALSE(app.config.host_mode);
    // Reading the file back shows that the switch is saved during the click, with no separate save
    // step.
    EXPECT_FALSE(parse_config(test::read_text(settings_file()))->host_mode);
}

TEST_F(Frame, AccessCodeCardOnlyInHostMode) {
    App app(options());
    app.config.host_mode = true;
    // The access code is taken from the log: the text after the "[CODE] " mark of a pushed line is
    // what access_code() returns.
    app.push_line("[CODE] VYR-ABCD2345", Level::Info);
    EXPECT_TRUE(shows_access_code_card(app.config.host_mode));
    EXPECT_EQ(app.access_code(), "VYR-ABCD2345");

    click_mode_tab(app, /*host_tab=*/false);
    EXPECT_FALSE(app.config.host_mode);
    EXPECT_FALSE(shows_access_code_card(app.config.host_mode));  // even with a code in the log
}

TEST_F(Frame, AddingTheSameTokenTwiceLeavesOneSavedRowAtTheFront) {
    App app(options());
    const std::string token = "eyJ" + std::string(60, 'Q');
    // The token comes first, then a short code, then the token again with blanks and a newline
    // around it. The third pass must trim the input, recognise the existing row and bring it back
    // in front of "AB12", leaving two rows instead of three.
    for (const std::string& input : {token, std::string("AB12"), "  " + token + "\n"}) {
        // Set again on every pass, because a successful add closes the window, as the last check
        // shows.
        app.add_host_open = true;
        app.add_host_input = input;
        EXPECT_TRUE(app.add_host());
    }
    ASSERT_EQ(app.saved_hosts.size(), 2u);
    // The label shortens the token to its first ten characters, "eyJ" and seven "Q", while the row
    // keeps it whole.
    EXPECT_EQ(app.saved_hosts.front(), (NodeRow{"токен · eyJQQQQQQQ…", "токен", token, std::nullopt}));
    EXPECT_EQ(app.selected_host, token);
    EXPECT_FALSE(app.add_host_open);
}

TEST_F(Frame, TrayMenuDrivesTheNodeAndItsItemsFollowTheState) {
    App app(long_running_node());
    host_on_free_port(app);
    RecordingTray tray;
    // App reports each change through this callback, so the tray's enabling follows the node
    // however it was started or stopped.
    app.on_running_changed = [&tray](bool running) { tray.set_running(running); };
    int shown = 0;
    const auto show = [&shown] { ++shown; };

    handle_tray_items(app, {TrayItem::StartNode}, show);
    EXPECT_TRUE(app.has_child());
    EXPECT_FALSE(tray.start_enabled());
    EXPECT_TRUE(tray.stop_enabled());

    // Both items arrive in one call and both must take effect: the node stops and the window is
    // shown once.
    handle_tray_items(app, {TrayItem::StopNode, TrayItem::ShowWindow}, show);
    EXPECT_FALSE(app.has_child());
    EXPECT_TRUE(tray.start_enabled());
    EXPECT_FALSE(tray.stop_enabled());
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(app.quit_requested);

    handle_tray_items(app, {TrayItem::StartNode, TrayItem::Exit}, show);
    EXPECT_TRUE(app.quit_requested);
    // Three notifications for start, stop and start. Exit adds none, because it only sets
    // quit_requested; the node ends later, in on_exit.
    EXPECT_THAT(tray.states, ElementsAre(true, false, true));
    app.on_exit();  // what the closing window does: the node ends
    EXPECT_FALSE(app.has_child());
}

TEST_F(Frame, TheNodeEndingByItselfResetsTheTray) {
    // The script ends right after its echo and nobody presses stop, so App has to notice the end
    // while it is polled.
    App app(options(script("short.sh", "echo bye\n")));
    host_on_free_port(app);
    RecordingTray tray;
    app.on_running_changed = [&tray](bool running) { tray.set_running(running); };
    click_power_button(app);
    ASSERT_TRUE(test::poll_until(app, [&] { return !app.has_child(); }));
    EXPECT_TRUE(tray.start_enabled());
    EXPECT_EQ(status_badge(app.status, app.running).text, std::string("ОТКЛЮЧЕНО"));
}

TEST(TrayIcon, DiscInTheStateColourOnTransparent) {
    for (bool running : {false, true}) {
        const Image icon = make_icon(running);
        ASSERT_EQ(icon.width, 32);
        ASSERT_EQ(icon.height, 32);
        // Pixels are stored row by row, four bytes each: (16, 29) starts at byte (29 * 32 + 16) *
        // 4 = 3776. The bytes are widened to int so that a failure prints numbers.
        auto px = [&](int x, int y) {
            const auto* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
            return std::vector<int>{p[0], p[1], p[2], p[3]};
        };
        const std::vector<int> colour = running ? std::vector<int>{80, 220, 120, 255} : std::vector<int>{150, 150, 160, 255};
        const std::vector<int> clear{0, 0, 0, 0};
        EXPECT_EQ(px(16, 16), colour);
        EXPECT_EQ(px(3, 16), colour);   // 13² = 169 < 170: inside
        EXPECT_EQ(px(16, 29), colour);
        EXPECT_EQ(px(2, 16), clear);    // 14² = 196: outside
        EXPECT_EQ(px(7, 7), colour);    // 81 + 81 = 162: inside
        EXPECT_EQ(px(6, 6), clear);     // 100 + 100 = 200: outside
        EXPECT_EQ(px(0, 0), clear);
        // The far corner is 15 pixels from the centre both ways: 225 + 225 = 450, outside.
        EXPECT_EQ(px(31, 31), clear);
    }
}

TEST(FrameLabels, RoundTripTimesAndVersion) {
    struct Case {
        std::optional<std::uint32_t> rtt;
        ColouredText label;
    };
    // The rows sit on both sides of each limit: up to 79 ms is the accent colour, 80 to 199
    // yellow, from 200 muted. A time of 0 is a real measurement and differs from having none,
    // which shows a dash.
    const Case cases[] = {
        {0, {"0 мс", colours::ACCENT}},
        {79, {"79 мс", colours::ACCENT}},
        {80, {"80 мс", colours::WARN_YELLOW}},
        {199, {"199 мс", colours::WARN_YELLOW}},
        {200, {"200 мс", colours::MUTED}},
        {std::nullopt, {"—", colours::PLACEHOLDER}},
    };
    for (const Case& c : cases) EXPECT_EQ(rtt_label(c.rtt), c.label);
    // Only the first eight characters of the id are shown; an empty id leaves the line ending
    // after its separator.
    EXPECT_EQ(version_line("0123abcd-0000-4000-8000-00000000beef"), "VYR 0.2.1 · 0123abcd");
    EXPECT_EQ(version_line(""), "VYR 0.2.1 · ");
}

TEST(FrameLabels, TrackerStatusBesideTheField) {
    using S = TrackerCheck::State;
    struct Case {
        TrackerCheck check;
        bool blank;
        ColouredText expected;
    };
    // A blank field wins over any check result, here a failed one. A refusal still counts as an
    // answer, so it gets its own yellow text instead of the failure's red, and the error details
    // are not shown in either case.
    const Case cases[] = {
        {{S::Failed, "http://x", 0, "down"}, true, {"встроенный", Rgb{110, 110, 110}}},
        {{S::Unchecked, "", 0, ""}, false, {"не проверен", Rgb{110, 110, 110}}},
        {{S::Checking, "http://x", 0, ""}, false, {"проверка…", Rgb{150, 150, 150}}},
        {{S::Ok, "http://x", 3, ""}, false, {"отвечает · узлов: 3", Rgb{0, 224, 184}}},
        {{S::Refused, "http://x", 0, "tracker /nodes: HTTP 403"}, false,
         {"отвечает · нужен секрет", Rgb{240, 210, 110}}},
        {{S::Failed, "http://x", 0, "down"}, false, {"не отвечает", Rgb{255, 120, 120}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tracker_status(c.check, c.blank), c.expected) << c.expected.text;
}

TEST(FrameLayout, SidePanelCardsAndPowerButton) {
    // The width is 38% of the window, held between 240 and 420, then capped at 48%. For 600 the
    // share is 228 and rises to 240; for 400 the minimum of 240 is cut back to 192.
    EXPECT_FLOAT_EQ(side_panel_default_width(960), 0.38f * 960);
    EXPECT_FLOAT_EQ(side_panel_default_width(2000), 420);
    EXPECT_FLOAT_EQ(side_panel_default_width(600), 240);
    EXPECT_FLOAT_EQ(side_panel_default_width(400), 0.48f * 400);  // the cap wins over the minimum
    EXPECT_FLOAT_EQ(side_panel_top_space(548), 14);
    EXPECT_FLOAT_EQ(side_panel_top_space(400), 12);
    EXPECT_FLOAT_EQ(card_content_width(100), 240);
    // Inside the limits of 240 and 900 the content is 8 narrower than the space given.
    EXPECT_FLOAT_EQ(card_content_width(508), 500);
    EXPECT_FLOAT_EQ(card_content_width(2000), 900);

    // A circle of radius 120 centred at 138 leaves 18 above it and fits within the width of 300.
    const PowerButtonGeometry wide = power_button_geometry(365, 534);
    EXPECT_FLOAT_EQ(wide.width, 300);
    EXPECT_FLOAT_EQ(wide.height, 324);
    EXPECT_FLOAT_EQ(wide.centre_y, 138);
    EXPECT_FLOAT_EQ(wide.radius, 120);
    EXPECT_FLOAT_EQ(power_button_geometry(365, 100).width, 180);  // never under 180 high
    // The available width wins over the 180 minimum, so the button does not spill out of a narrow
    // panel.
    EXPECT_FLOAT_EQ(power_button_geometry(150, 534).width, 150);
}

}  // namespace
}  // namespace vyr::gui

// The panel against the real node: a tracker and a host on loopback, the host started by the
// supervisor, the node list fetched through the node and pinged.
#include "supervisor.h"

#include "test_env.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vyr::gui {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::has_line;
using test::poll_until;

using namespace std::chrono_literals;

constexpr const char* SECRET = "s3cret";
constexpr const char* HOST_ID = "44444444-3333-4444-5555-666666666666";

std::uint16_t free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A node process whose lines are collected as they arrive; killed when the test ends.
class NodeProcess {
public:
    explicit NodeProcess(std::vector<std::string> args) {
        args.insert(args.begin(), test::core_path());
        auto spawned = platform::spawn_piped(args);
        if (!spawned) throw std::runtime_error(spawned.error());
        auto [tx, rx] = make_channel<std::string>();
        start_line_reader(std::move(spawned->out), tx);
        start_line_reader(std::move(spawned->err), std::move(tx));
        child_ = std::move(spawned->child);
        rx_.emplace(std::move(rx));
    }
    ~NodeProcess() { child_.terminate_and_wait(); }

    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& l : rx_->take_all()) lines_.push_back(std::move(l));
            for (const auto& l : lines_)
                if (l.find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string text() const { return ::testing::PrintToString(lines_); }

private:
    platform::ChildProcess child_;
    std::optional<Receiver<std::string>> rx_;
    std::vector<std::string> lines_;
};

class RealNode : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        tracker_port = free_port(SOCK_STREAM);
        tracker_url = "http://127.0.0.1:" + std::to_string(tracker_port);
        tracker.emplace(std::vector<std::string>{"--mode", "tracker", "--port", std::to_string(tracker_port),
                                                 "--secret", SECRET});
        ASSERT_TRUE(tracker->wait_for("[TRACKER] listening on", 10s)) << tracker->text();
    }

    AppOptions real_options() const {
        auto o = options();
        o.tracker_url = tracker_url;
        return o;
    }

    static void wait_for_list(App& app) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (app.fetching_nodes() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            app.poll_nodes();
        }
        ASSERT_FALSE(app.fetching_nodes());
    }

    std::uint16_t tracker_port = 0;
    std::string tracker_url;
    std::optional<NodeProcess> tracker;
};

TEST_F(RealNode, NodeListShowsTheRegisteredHostWithItsRoundTrip) {
    const auto host_port = free_port(SOCK_DGRAM);
    NodeProcess host({"--mode", "host", "--port", std::to_string(host_port), "--node-id", HOST_ID,
                      "--no-reflexive", "--advertise", "127.0.0.1", "--secret", SECRET, "--tracker-host",
                      tracker_url});
    ASSERT_TRUE(host.wait_for("[TRACKER] registered on", 20s)) << host.text();

    App app(real_options());
    app.config.secret = SECRET;
    app.refresh_nodes();
    wait_for_list(app);
    ASSERT_EQ(app.tracker_nodes.size(), 1u) << tracker->text();
    const auto& row = app.tracker_nodes.front();
    EXPECT_EQ(row.title, HOST_ID);
    EXPECT_EQ(row.role, "host");
    EXPECT_EQ(row.target, "127.0.0.1:" + std::to_string(host_port));
    ASSERT_TRUE(row.rtt_ms.has_value()) << "the host answers PING with PONG";
    EXPECT_LT(*row.rtt_ms, 800u);

    // A wrong secret: the tracker refuses, the node says so on stderr, the list empties.
    app.config.secret = "wrong";
    app.refresh_nodes();
    wait_for_list(app);
    EXPECT_THAT(app.tracker_nodes, IsEmpty());
}

TEST_F(RealNode, SupervisedHostPublishesItsTokenAndStops) {
    const auto host_port = free_port(SOCK_DGRAM);
    App app(real_options());
    app.config.host_mode = true;
    app.config.port = std::to_string(host_port);
    app.config.local_test = true;
    app.config.secret = SECRET;
    app.start();
    ASSERT_EQ(app.status, "Running") << ::testing::PrintToString(test::texts(app));
    ASSERT_TRUE(poll_until(app, [&] { return !app.config.recent_tokens.empty(); }, 20s))
        << ::testing::PrintToString(test::texts(app));

    const std::string token = app.config.recent_tokens.front();
    EXPECT_TRUE(has_line(app, "[TOKEN] " + token));
    EXPECT_TRUE(has_line(app, fmt::format("[NODE] listening on 0.0.0.0:{}  NodeID={}", host_port, app.config.node_id)));
    EXPECT_THAT(test::read_text(settings_file()), HasSubstr(token));
    // The published token is in the settings, not in the log file.
    std::filesystem::path log;
    for (const auto& e : std::filesystem::directory_iterator(logs())) log = e.path();
    EXPECT_THAT(test::read_text(log), HasSubstr("[TOKEN] " + token.substr(0, 8) + "..."));
    EXPECT_THAT(test::read_text(log), Not(HasSubstr(token)));
    // Without a short-code service the claim fails, and the line says so in red.
    ASSERT_TRUE(poll_until(app, [&] { return has_line(app, "[CODE] claim failed: claim: no code in response"); }, 15s));
    for (const auto& l : app.log_lines) {
        if (l.text.rfind("[CODE] claim failed", 0) == 0) {
            EXPECT_EQ(l.level, Level::Err);
        }
    }

    app.stop();
    EXPECT_FALSE(app.running);
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] stopped", Level::Info}));
    EXPECT_EQ(platform::udp_bind_error(host_port), std::nullopt) << "the node is gone and its port free";
    EXPECT_EQ(app.access_code(), std::nullopt);
}

}  // namespace
}  // namespace vyr::gui

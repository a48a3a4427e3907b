#include "nodes.h"
#include "supervisor.h"

#include "test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vyr::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A UDP socket on 127.0.0.1 that answers each datagram with `reply` (or stays silent) and
// records what it received.
class Responder {
public:
    // The port is left at zero in the bind, so the system picks a free one and getsockname reads
    // it back. The thread starts last because serve() uses fd_ at once.
    explicit Responder(std::optional<std::string> reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the socket is closed, so serve() cannot poll a descriptor number
    // that has been given to something else. The join takes about 50 ms at most, the length of one
    // poll.
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, since serve() may be appending at the same moment.
    std::vector<std::string> received() {
        std::lock_guard lock(m_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again when no datagram comes; a timeout
            // and a poll error are both simply tried again.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            {
                // The datagram is recorded before the reply goes out, so a test that has its PONG
                // already finds the PING in received().
                std::lock_guard lock(m_);
                // The length is passed explicitly because the datagrams contain zero bytes.
                received_.emplace_back(buf, static_cast<std::size_t>(n));
            }
            if (reply_) ::sendto(fd_, reply_->data(), reply_->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    std::optional<std::string> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// The length 9 keeps the eight zero bytes; built from the literal alone, the string would end at
// the first of them and hold one byte.
const std::string PONG("\x06\0\0\0\0\0\0\0\0", 9);
const std::string PING("\x05\0\0\0\0\0\0\0\0", 9);

TEST(NodeList, ListingArguments) {
    EXPECT_THAT(list_nodes_args(std::nullopt), ElementsAre("--list-nodes"));
    EXPECT_THAT(list_nodes_args(std::string("http://127.0.0.1:1")),
                ElementsAre("--list-nodes", "--tracker-host", "http://127.0.0.1:1"));
}

TEST(NodeList, TrackerEntriesAreFilteredAndAddressed) {
    // Each entry exercises one rule: a missing external address falls back to the host, "GUEST" is
    // left out whatever its case, and an empty host, a short or numeric id and a null or negative
    // punch port each drop the entry.
    auto rows = parse_node_list(R"(  [
        {"host":"10.0.0.1","port":9443,"nodeId":"aaaaaaaa-1","punch_port":9443,"external_ip":"1.2.3.4","role":"host","nat":null},
        {"host":"10.0.0.2","port":1,"nodeId":"bbbbbbbb-2","punch_port":9000,"external_ip":null,"role":null,"nat":null},
        {"host":"10.0.0.3","port":1,"nodeId":"cccccccc-3","punch_port":9001,"external_ip":"","role":"GUEST"},
        {"host":"10.0.0.4","port":1,"nodeId":"dddddddd-4","punch_port":9002,"external_ip":"","role":"relay"},
        {"host":"","port":1,"nodeId":"eeeeeeee-5","punch_port":9003,"external_ip":null},
        {"host":"10.0.0.6","port":1,"nodeId":"short","punch_port":9004},
        {"host":"10.0.0.7","port":1,"nodeId":"gggggggg-7","punch_port":null},
        {"host":"10.0.0.8","port":1,"nodeId":"hhhhhhhh-8","punch_port":-5},
        {"host":"10.0.0.9","port":1,"nodeId":"iiiiiiii-9","punch_port":74979},
        {"host":"10.0.0.10","nodeId":7,"punch_port":1},
        "not an object"
    ]
)");
    // Addresses use punch_port, not port: the second entry gives 9000 although its port is 1. A
    // missing role becomes "node". The last entry's 74979 is reduced to 16 bits, 74979 - 65536 =
    // 9443.
    EXPECT_THAT(rows, ElementsAre(NodeRow{"aaaaaaaa-1", "host", "1.2.3.4:9443", std::nullopt},
                                  NodeRow{"bbbbbbbb-2", "node", "10.0.0.2:9000", std::nullopt},
                                  NodeRow{"dddddddd-4", "relay", "10.0.0.4:9002", std::nullopt},
                                  NodeRow{"iiiiiiii-9", "node", "10.0.0.9:9443", std::nullopt}));
    // Text that is not a JSON array gives an empty list: no output, an object, or the core's own
    // error line.
    EXPECT_THAT(parse_node_list(""), IsEmpty());
    EXPECT_THAT(parse_node_list("{\"a\":1}"), IsEmpty());
    EXPECT_THAT(parse_node_list("[NODES] GET http://x/nodes: refused"), IsEmpty());
}

TEST(NodeProbe, OnePingAndThePongsRoundTrip) {
    Responder host(PONG);
    auto rtt = probe_rtt(host.target());
    ASSERT_TRUE(rtt.has_value());
    // 800 is the default PING_TIMEOUT in milliseconds, so an answer must arrive within it.
    EXPECT_LT(*rtt, 800u);
    EXPECT_THAT(host.received(), ElementsAre(PING));
}

TEST(NodeProbe, NoRoundTripWithoutAPong) {
    Responder silent(std::nullopt);
    Responder wrong(std::string("\x03\0\0\0\0\0\0\0\0", 9));
    Responder short_pong(std::string("\x06\0\0", 3));
    // The shorter timeout keeps the test quick, as a silent host uses up the whole wait. The next
    // two hosts do answer, but with another first byte or with 3 bytes instead of 9.
    EXPECT_EQ(probe_rtt(silent.target(), std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(probe_rtt(wrong.target()), std::nullopt);
    EXPECT_EQ(probe_rtt(short_pong.target()), std::nullopt);
    EXPECT_EQ(probe_rtt("localhost:9443"), std::nullopt);  // not an address: nothing is sent
    EXPECT_THAT(silent.received(), ElementsAre(PING));
}

class NodeFetch : public test::TempHome {
protected:
    // A stand-in node that prints a fixed listing and records its arguments.
    std::filesystem::path lister(const std::string& listing) {
        // The listing goes through a file and cat, so its quotes never have to survive the shell's
        // quoting.
        test::write_text(dir / "listing.json", listing);
        // Arguments are written one per line. "${VYR_SECRET-unset}" tells a variable that is
        // missing from one that is empty, and the noise on standard error shows that only standard
        // output is parsed.
        return script("lister.sh", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n"
                                   "printf '%s' \"${VYR_SECRET-unset}\" > '" + (dir / "secret").string() + "'\n"
                                   "echo noise >&2\n"
                                   "cat '" + (dir / "listing.json").string() + "'\n");
    }
};

TEST_F(NodeFetch, WorkerListsAndPingsEachHost) {
    Responder up(PONG);
    Responder down(std::nullopt);
    auto core = lister("[{\"host\":\"127.0.0.1\",\"port\":1,\"nodeId\":\"up-node-1\",\"punch_port\":" +
                       up.target().substr(10) +
                       "},{\"host\":\"127.0.0.1\",\"port\":1,\"nodeId\":\"down-node\",\"punch_port\":" +
                       down.target().substr(10) + ",\"role\":\"host\"}]");
    auto rows = fetch_nodes(core, " sec ", std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "up-node-1");
    EXPECT_TRUE(rows[0].rtt_ms.has_value());
    // A host that does not answer stays in the list, only without a round-trip time.
    EXPECT_EQ(rows[1].target, down.target());
    EXPECT_EQ(rows[1].rtt_ms, std::nullopt);
    EXPECT_EQ(test::read_text(dir / "args"), "--list-nodes\n");
    EXPECT_EQ(test::read_text(dir / "secret"), "sec");  // trimmed, in the environment

    // A core that cannot be started gives an empty list, not an exception.
    EXPECT_THAT(fetch_nodes(dir / "missing-core", "", std::nullopt), IsEmpty());
}

TEST_F(NodeFetch, AppRefreshesOnTheFirstPollAndReplacesTheList) {
    auto core = lister(R"([{"host":"127.0.0.1","nodeId":"listed-node","punch_port":1}])");
    App app(options(core));
    // Set before the first poll, because that poll already starts the fetch that carries the
    // secret.
    app.config.secret = "k";
    EXPECT_FALSE(app.fetching_nodes());
    app.poll_nodes();  // first frame: a fetch starts at once
    EXPECT_TRUE(app.fetching_nodes());
    app.refresh_nodes();  // one at a time
    // The deadline turns a fetch that never ends into a failed assertion below instead of a
    // hanging test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.fetching_nodes() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app.poll_nodes();
    }
    ASSERT_FALSE(app.fetching_nodes());
    ASSERT_TRUE(app.last_nodes_result.has_value());
    // Nothing is expected to answer on port 1, so the row arrives without a round-trip time.
    EXPECT_THAT(app.tracker_nodes, ElementsAre(NodeRow{"listed-node", "node", "127.0.0.1:1", std::nullopt}));
    EXPECT_EQ(test::read_text(dir / "args"), "--list-nodes\n--tracker-host\nhttp://127.0.0.1:9\n");
    EXPECT_EQ(test::read_text(dir / "secret"), "k");
    app.poll_nodes();  // not yet 15 s later
    EXPECT_FALSE(app.fetching_nodes());
    // Moves the last result one whole period back, so the next poll finds the 15 s elapsed without
    // the test waiting for them.
    app.last_nodes_result = std::chrono::steady_clock::now() - NODE_LIST_PERIOD;
    app.poll_nodes();
    EXPECT_TRUE(app.fetching_nodes());
}

TEST(TrackerProbe, OutcomeOfTheNodesProbeLine) {
    using S = TrackerCheck::State;
    const std::string url = "http://10.1.2.3:8080";
    struct Case {
        const char* name;
        std::string output;
        TrackerCheck expected;
    };
    // An error with HTTP 403 becomes Refused, any other FAIL line here Failed. A line that does
    // not fit, through another URL or a bad count, is Failed with that line as the text, its line
    // end removed; empty output gets a fixed text.
    const Case cases[] = {
        {"answers", "[PROBE] OK url=http://10.1.2.3:8080 nodes=2\n", {S::Ok, url, 2, ""}},
        {"answers, CRLF and other lines first", "noise\r\n[PROBE] OK url=http://10.1.2.3:8080 nodes=0\r\n",
         {S::Ok, url, 0, ""}},
        {"down", "[PROBE] FAIL url=http://10.1.2.3:8080 error=GET http://10.1.2.3:8080/nodes: Couldn't connect\n",
         {S::Failed, url, 0, "GET http://10.1.2.3:8080/nodes: Couldn't connect"}},
        {"wants the secret", "[PROBE] FAIL url=http://10.1.2.3:8080 error=tracker /nodes: HTTP 403\n",
         {S::Refused, url, 0, "tracker /nodes: HTTP 403"}},
        {"a line for another URL is not ours", "[PROBE] OK url=http://other nodes=1\n",
         {S::Failed, url, 0, "[PROBE] OK url=http://other nodes=1"}},
        {"count that is not a number", "[PROBE] OK url=http://10.1.2.3:8080 nodes=x\n",
         {S::Failed, url, 0, "[PROBE] OK url=http://10.1.2.3:8080 nodes=x"}},
        {"nothing printed", "", {S::Failed, url, 0, "no answer from the node"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tracker_probe(url, c.output), c.expected) << c.name;
}

class TrackerSetting : public test::TempHome {
protected:
    // A stand-in node: records each run's arguments, answers a probe as a tracker with 4 nodes.
    std::filesystem::path prober() {
        // Runs are appended with >>, so probes and listings collect in one file. The probe answer
        // repeats $2, because the parser accepts only a line for the URL it asked about; every
        // other call prints an empty list.
        return script("prober.sh", "printf '%s\\n' \"$@\" >> '" + (dir / "runs").string() + "'\n"
                                   "if [ \"$1\" = --tracker-probe ]; then echo \"[PROBE] OK url=$2 nodes=4\"; "
                                   "else echo '[]'; fi\n");
    }
    // Polls both kinds of work until neither is under way. Running into the 10 s deadline is not
    // reported here; the expectations after the call have to catch it.
    static void settle(App& app) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((app.checking_tracker() || app.fetching_nodes()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            app.poll_nodes();
            app.poll_tracker_check();
        }
    }
};

TEST_F(TrackerSetting, TheSettingDecidesEveryTrackerTheNodeIsGiven) {
    App app(options(prober()));  // stands in for the built-in tracker: http://127.0.0.1:9
    EXPECT_EQ(app.tracker_for_start(), "http://127.0.0.1:9");
    EXPECT_EQ(app.tracker_for_listing(), std::optional<std::string>("http://127.0.0.1:9"));
    app.config.tracker = "  http://192.0.2.1:8080 ";
    EXPECT_EQ(app.tracker_for_start(), "http://192.0.2.1:8080");
    EXPECT_EQ(app.tracker_for_listing(), std::optional<std::string>("http://192.0.2.1:8080"));

    // Without an override and without a setting the two answers differ: a start is given the
    // built-in URL explicitly, while the listing gets none, so list_nodes_args leaves out
    // "--tracker-host".
    AppOptions real_default = options(prober());
    real_default.tracker_url.reset();
    App plain(real_default);
    EXPECT_EQ(plain.tracker_for_start(), DEFAULT_TRACKER_URL);
    EXPECT_EQ(plain.tracker_for_listing(), std::nullopt) << "the node's own default applies";
}

TEST_F(TrackerSetting, ChangingTheFieldProbesItAndRefetchesTheList) {
    App app(options(prober()));
    app.config.tracker = " http://192.0.2.1:8080 ";
    app.tracker_changed();
    EXPECT_EQ(app.tracker_check.state, TrackerCheck::State::Checking);
    settle(app);
    EXPECT_EQ(app.tracker_check, (TrackerCheck{TrackerCheck::State::Ok, "http://192.0.2.1:8080", 4, ""}));
    EXPECT_TRUE(test::has_line(app, "[ui] трекер http://192.0.2.1:8080: отвечает, узлов: 4"));
    // The file is searched for each run's lines, not compared whole, so the order of the probe and
    // the listing does not matter.
    auto runs = test::read_text(dir / "runs");
    EXPECT_NE(runs.find("--tracker-probe\nhttp://192.0.2.1:8080\n"), std::string::npos) << runs;
    EXPECT_NE(runs.find("--list-nodes\n--tracker-host\nhttp://192.0.2.1:8080\n"), std::string::npos) << runs;

    // Changed again before the probe ends: the newest URL is the one probed last and shown.
    app.config.tracker = "http://192.0.2.2:8080";
    // No poll happens between the two changes, so the second arrives while the App still counts
    // the first probe as running.
    app.tracker_changed();
    app.config.tracker = "http://192.0.2.3:8080";
    app.tracker_changed();
    settle(app);
    EXPECT_EQ(app.tracker_check.url, "http://192.0.2.3:8080");
    EXPECT_EQ(app.tracker_check.state, TrackerCheck::State::Ok);

    // Blank: the built-in tracker, nothing probed.
    app.config.tracker = "  ";
    app.tracker_changed();
    // Equal to a default TrackerCheck: the state is Unchecked again and the URL and node count of
    // the last probe are gone.
    EXPECT_EQ(app.tracker_check, TrackerCheck{});
    EXPECT_FALSE(app.checking_tracker());
}

}  // namespace
}  // namespace vyr::gui

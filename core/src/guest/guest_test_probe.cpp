// The one-shot commands as real processes (tracker probe, node list and HELLO probe), and the HELLO
// probe's answers from odd exits in this process.
#include "guest/guest.h"
#include "testing/guest_fixture.h"

namespace vyr {
namespace {

using namespace guest_test;

// Runs the one-shot commands as child processes against loopback servers and pins the exact lines
// and exit status that scripts would see. Each test starts a tracker or exit, runs the program
// through core() and compares its output; a probe that fails still exits with 0, while a failed
// node list exits with 1. The last test calls run_hello_probe in this process instead, because
// only there can the PONG wait be shortened. EXIT_ID is the node id that both ExitProcess and
// FakeExit present, so it is what the probe must print as its peer.
const std::string EXIT_ID = "eeeeeeee-1111-2222-3333-444444444444";

TEST(TrackerProbe, CountsTheNodesOrSaysWhyNot) {
    TrackerProcess tracker;
    // Nothing listens on this port, so a connection to it fails at once and gives the FAIL case
    // without waiting for a timeout.
    const auto closed = test::free_tcp_port();
    struct Case {
        std::string url;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {tracker.url(), fmt::format("[PROBE] OK url={} nodes=0", tracker.url())},
        // The URL is printed exactly as typed.
        {fmt::format("127.0.0.1:{}/", tracker.port), fmt::format("[PROBE] OK url=127.0.0.1:{}/ nodes=0", tracker.port)},
        {fmt::format("http://127.0.0.1:{}", closed), fmt::format("[PROBE] FAIL url=http://127.0.0.1:{} error=", closed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = test::run(core({"--tracker-probe", c.url, "--insecure-tls"}), 20s);
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
        EXPECT_TRUE(r.out_lines()[0].starts_with(c.expected_prefix)) << r.out_lines()[0];
        // The FAIL prefix ends at "error=", so a longer line proves that some reason follows it.
        // The wording of the reason is left open.
        if (c.expected_prefix.find("FAIL") != std::string::npos) {
            EXPECT_GT(r.out_lines()[0].size(), c.expected_prefix.size());
        }
    }
}

TEST(ListNodes, PrintsTheTrackersNodesAsOneLineOfJson) {
    TrackerProcess tracker({"--secret", "net"});
    // Both bodies carry the tracker's own secret, without which the nodes would not belong to the
    // list requested below.
    const std::vector<std::string> bodies = {
        // Extra members and another order; "nat" is not kept by this tracker.
        R"({"extra":[1,2],"role":"host","nodeId":"aaaaaaaa-1111-2222-3333-444444444444","port":9443,)"
        R"("host":"198.51.100.7","punch_port":40000,"external_ip":"198.51.100.7","secret":"net","nat":"full"})",
        R"({"nodeId":"bbbbbbbb-1111-2222-3333-444444444444","host":"\u0416-host","port":1,"secret":"net"})",
    };
    // Registering with raw HTTP lets the test choose the member order, the extra members and the
    // escapes. A node refused here would otherwise show up later as a confusing difference in the
    // list.
    for (const auto& b : bodies) {
        auto answer = http_exchange(tracker.port, "POST", "/register", b);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    auto r = test::run(core({"--list-nodes", "--tracker-host", tracker.url(), "--secret", "net"}), 20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out_lines().size(), 1u) << r.out;
    // One object per node, in the tracker's order, each with exactly the seven keys in order.
    const std::string a =
        R"({"host":"198.51.100.7","port":9443,"nodeId":"aaaaaaaa-1111-2222-3333-444444444444",)"
        R"("punch_port":40000,"external_ip":"198.51.100.7","role":"host","nat":null})";
    const std::string b =
        R"({"host":"Ж-host","port":1,"nodeId":"bbbbbbbb-1111-2222-3333-444444444444",)"
        R"("punch_port":null,"external_ip":null,"role":null,"nat":null})";
    // Either order of the two nodes passes, since the order is the tracker's choice; the order of
    // the keys within a node is fixed by the strings.
    EXPECT_TRUE(r.out == "[" + a + "," + b + "]\n" || r.out == "[" + b + "," + a + "]\n") << r.out;

    // Without the tracker's secret the list is refused: the failure line and status 1.
    auto refused = test::run(core({"--list-nodes", "--tracker-host", tracker.url()}), 20s);
    EXPECT_EQ(refused.exit_code, 1);
    // Standard output stays empty on failure, so a reader that expects JSON there never gets an
    // error text instead.
    EXPECT_EQ(refused.out, "");
    ASSERT_FALSE(refused.err_lines().empty());
    EXPECT_TRUE(refused.err_lines()[0].starts_with("[NODES] ")) << refused.err;
    EXPECT_EQ(with_prefix(refused.err_lines(), "[").size(), 1u) << refused.err;
}

// A canned tracker answer replaces the real tracker here, which makes it possible to send a nat
// value that is kept, an empty list and a node with no members at all.
TEST(ListNodes, KeepsTheSevenKeysInOrderWhateverTheTrackerSends) {
    struct Case {
        std::string name;
        std::string tracker_body;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"empty", "[]", "[]"},
        {"reversed order, extra members",
         R"([{"zzz":true,"nat":"symmetric","role":"guest","external_ip":"203.0.113.9","punch_port":5,)"
         R"("nodeId":"n1","port":7,"host":"h1","secret":"x"}])",
         R"([{"host":"h1","port":7,"nodeId":"n1","punch_port":5,"external_ip":"203.0.113.9","role":"guest",)"
         R"("nat":"symmetric"}])"},
        {"members left out take their defaults", R"([{}])",
         R"([{"host":"","port":0,"nodeId":"","punch_port":null,"external_ip":null,"role":null,"nat":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to the current case, which outlives this server because the server is
        // destroyed at the end of each round.
        TcpServer tracker([&](const std::string&) {
            return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}",
                               c.tracker_body.size(), c.tracker_body);
        });
        auto r = test::run(core({"--list-nodes", "--tracker-host", fmt::format("http://127.0.0.1:{}", tracker.port())}),
                           20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.printed + "\n");
        // One request is all the command may make, and its path shows that /nodes is appended to
        // the base URL given on the command line.
        ASSERT_EQ(tracker.requests().size(), 1u);
        EXPECT_TRUE(tracker.requests()[0].starts_with("GET /nodes HTTP/1.1\r\n")) << tracker.requests()[0];
    }
}

TEST(ListNodes, AnUnreachableTrackerFailsWithStatusOne) {
    auto r = test::run(core({"--list-nodes", "--tracker-host", fmt::format("http://127.0.0.1:{}", test::free_tcp_port())}),
                       20s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // One line of the program's own (a sanitizer build may add its exit report after it).
    ASSERT_FALSE(r.err_lines().empty());
    EXPECT_TRUE(r.err_lines()[0].starts_with("[NODES] ")) << r.err;
    // Only lines that begin with a bracket are counted, so a report appended by the build's own
    // tools does not break the check.
    EXPECT_EQ(with_prefix(r.err_lines(), "[").size(), 1u) << r.err;
}

// `vyr_test_exit PORT NODE_ID [SECRET]` on a free port.
struct ExitProcess {
    // Set before the constructor body runs, which needs it for the child's command line.
    std::uint16_t port = test::free_tcp_port();
    std::unique_ptr<test::Child> child;
    explicit ExitProcess(std::optional<std::string> secret) {
        std::vector<std::string> argv = {test::test_exit_path(), std::to_string(port), EXIT_ID};
        // Leaving the argument out starts an exit without a secret, which differs from passing an
        // empty one.
        if (secret) argv.push_back(*secret);
        child = std::make_unique<test::Child>(argv);
        // Waits until the exit says it is listening, so that a probe started right after
        // construction cannot be refused. If that line does not come in 10 s, the exception
        // carries the child's output.
        if (!child->wait_for("vyr_test_exit listening", 10s)) throw std::runtime_error(child->text());
    }
};

TEST(HelloProbe, HelloAndPingAgainstATcpExit) {
    struct Case {
        std::string name;
        std::optional<std::string> exit_secret;
        std::vector<std::string> extra;
        std::optional<std::string> failure;  // nothing: HELLO ok and PONG ok
    };
    const std::vector<Case> cases = {
        {"the built-in secret", "mavo", {}, std::nullopt},
        {"an exit without secret sends no HMAC, which is accepted", std::nullopt, {}, std::nullopt},
        // This exit checks the probe's HMAC first and hangs up.
        {"an exit with another secret", "other", {}, "[probe] HELLO FAILED: connection closed before HELLO"},
        {"--secret names the exit's secret", "other", {"--secret", "other"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExitProcess exit(c.exit_secret);
        auto argv = core({"--hello-probe", fmt::format("127.0.0.1:{}", exit.port)});
        // The extra arguments go after the address, so a case can add --secret without changing
        // the common command line.
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        auto r = test::run(argv, 20s);
        EXPECT_EQ(r.exit_code, 0);
        auto lines = r.out_lines();
        // After a failed HELLO the failure line must stand alone: no PING is tried and no PONG
        // line follows.
        if (c.failure) {
            EXPECT_EQ(lines, std::vector<std::string>{*c.failure});
            continue;
        }
        ASSERT_EQ(lines.size(), 2u) << r.out;
        // The key is different on each run, so only its printed form is checked: eight lower-case
        // hex digits. The peer id is matched literally.
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[probe\] HELLO ok: peer=)" + EXIT_ID + R"( key=[0-9a-f]{8})")))
            << lines[0];
        EXPECT_EQ(lines[1], "[probe] PONG ok");
    }
}

TEST(HelloProbe, BadAddressOrNothingListening) {
    const auto closed = test::free_tcp_port();
    struct Case {
        std::string address;
        std::string line;
    };
    // The first three never reach the network: one is no address, one lacks a port and one has a
    // host name, which is not resolved. The fourth parses and fails at the connect.
    const std::vector<Case> cases = {
        {"nonsense", "[probe] bad address: invalid socket address syntax"},
        {"127.0.0.1", "[probe] bad address: invalid socket address syntax"},
        {"localhost:9443", "[probe] bad address: invalid socket address syntax"},
        {fmt::format("127.0.0.1:{}", closed),
         fmt::format("[probe] HELLO FAILED: tcp connect 127.0.0.1:{}: Connection refused", closed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = test::run(core({"--hello-probe", c.address}), 20s);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out_lines(), std::vector<std::string>{c.line});
    }
}

// A TCP exit that answers the probe's HELLO with its own (signed with `secret` when given), then
// stays silent or hangs up.
struct FakeExit {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens as soon as it is
    // constructed, so the probe can connect before the thread reaches accept. It uses io, which
    // therefore has to be declared first.
    tcp::acceptor acceptor{io, tcp::endpoint(LOOPBACK, 0)};
    std::thread server;

    FakeExit(std::optional<std::string> secret, bool hang_up) {
        // The thread uses this object's members through the captured pointer, so it starts only in
        // the constructor body, when io and the acceptor are ready.
        server = std::thread([this, secret, hang_up] {
            tcp::socket s(io);
            acceptor.accept(s);
            std::array<std::uint8_t, 512> buf;
            std::error_code ec;
            s.read_some(asio::buffer(buf), ec);  // the probe's HELLO
            auto keys = generate_keypair();
            auto hello = hello_new(EXIT_ID, keys.public_key, secret);
            // The reply is framed like a real exit's HELLO, so the probe's own decoding and HMAC
            // check run on it unchanged.
            auto frame = encode_frame(static_cast<std::uint8_t>(Type::HELLO), 0, 0, hello_encode(*hello));
            asio::write(s, asio::buffer(frame), ec);
            if (hang_up) {
                // A clean hang-up: the end of the stream, then what the probe still sends (its
                // PING) is read until it closes, so that no unread byte turns the close into a
                // reset.
                s.shutdown(tcp::socket::shutdown_send, ec);
                while (!ec) s.read_some(asio::buffer(buf), ec);
                return;
            }
            // The first read takes the PING, and the second blocks until the probe gives up and
            // closes. Returning earlier would close the socket and turn the expected timeout into
            // a closed connection.
            s.read_some(asio::buffer(buf), ec);  // the PING, never answered
            s.read_some(asio::buffer(buf), ec);  // until the probe closes
        });
    }
    // Waits for the thread, which ends only after a probe has connected and closed again. Each
    // FakeExit therefore needs exactly one probe run against it.
    ~FakeExit() { server.join(); }
    std::string address() const { return fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()); }
};

// In this process, with the PONG wait (3 s in the node) cut short; the lines are the same.
TEST(HelloProbe, AnExitThatAnswersHelloButNotPing) {
    constexpr auto PONG_WAIT = 300ms;
    struct Case {
        std::string name;
        std::optional<std::string> exit_secret;
        bool hang_up;
        std::vector<std::string> lines;  // "*" ends a prefix
    };
    // Without a hang-up the probe must run into its own deadline; with one it must notice the end
    // of the stream. In the third case the HMAC does not match the probe's secret, so no HELLO ok
    // line may appear.
    const std::vector<Case> cases = {
        {"silent after HELLO: timeout after the PONG wait", std::nullopt, false,
         {"[probe] HELLO ok: peer=" + EXIT_ID + " key=*", "[probe] PONG timeout"}},
        {"hangs up after HELLO", std::nullopt, true,
         {"[probe] HELLO ok: peer=" + EXIT_ID + " key=*", "[probe] PONG: connection closed"}},
        {"its HELLO is signed with another secret", "other", true, {"[probe] HELLO FAILED: bad HMAC from " + EXIT_ID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeExit exit(c.exit_secret, c.hang_up);
        // Has to exist before the probe runs, since it collects the lines the probe prints in this
        // process.
        test::LineCapture capture;
        const auto started = std::chrono::steady_clock::now();
        {
            // The inner block destroys the runtime before the time is taken and the lines are
            // read, so nothing of the probe is still running then.
            Runtime rt(1);
            rt.block_on(run_hello_probe(exit.address(), HELLO_PROBE_SECRET, PONG_WAIT));
        }
        const auto took = std::chrono::steady_clock::now() - started;
        auto lines = capture.out_lines();
        std::string seen;
        for (const auto& l : capture.lines()) seen += l + "\n";
        ASSERT_EQ(lines.size(), c.lines.size()) << seen;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The key's fingerprint cannot be known in advance, so the comparison stops before the
            // asterisk: "key=*" accepts any line that begins with the text up to "key=".
            if (c.lines[i].ends_with("*")) {
                EXPECT_TRUE(lines[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 1))) << lines[i];
            } else {
                EXPECT_EQ(lines[i], c.lines[i]);
            }
        }
        // The line alone would not show a probe that gave up too soon, so the elapsed time must be
        // at least the 300 ms. There is no upper limit, which a slow machine could exceed.
        if (c.lines.back() == "[probe] PONG timeout") {
            EXPECT_GE(took, PONG_WAIT);
        }
    }
}

}  // namespace
}  // namespace vyr

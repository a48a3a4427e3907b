// The guest flow in-process with a STUN server on loopback: the external-address line and the
// SIGNAL exchange with the host's signalling port.
#include "guest/guest.h"
#include "testing/guest_fixture.h"

namespace vyr {
namespace {

using namespace guest_test;

// Runs the whole guest flow in the test process against a fake STUN server and checks what happens
// before the punch. run_guest_with_stun builds the token and settings, blocks until the flow ends
// and returns the captured lines with the guest's local port. The tests compare that port with the
// external address, which on loopback is the same. The contact in each token is a silent UDP
// socket, so each run ends in a punch timeout.
struct SignalRun {
    std::vector<std::string> lines;
    std::uint16_t local_port = 0;  // the guest's node socket, from its punch line
};

SignalRun run_guest_with_stun(const FakeStun& stun, std::uint16_t contact_port, std::optional<std::string> signal,
                              std::optional<std::string> secret = std::nullopt) {
    // Created before the runtime so that the flow's first lines are captured too.
    test::LineCapture capture;
    auto token = contact_token(contact_port, std::nullopt);
    token.secret = std::move(secret);
    GuestSettings s;
    s.node_id = GUEST_ID;
    s.signal = std::move(signal);
    // Nobody answers the punch, so this one second is what each run waits at its end.
    s.punch_timeout = 1;
    s.stun_servers = {{"127.0.0.1", stun.port()}};
    s.signal_reply_wait = std::chrono::milliseconds(500);  // 5 s in the node
    Runtime rt(2);
    rt.block_on(run_guest(encode_token(token), s));
    SignalRun r;
    r.lines = capture.lines();
    // The port is the number after the last equals sign of the punch line, so a line ending in
    // "=40123" gives 40123. Without such a line it stays 0.
    for (auto& l : r.lines)
        if (l.starts_with("[PUNCH] start:")) r.local_port = static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind('=') + 1)));
    return r;
}

TEST(GuestSignal, TheSignallingPortLearnsTheExternalAddressBeforeThePunch) {
    FakeStun stun;
    SilentUdp silent;
    struct Case {
        std::string name;
        std::optional<std::string> answer;  // nothing: accept and stay silent
        std::string reply_line;
    };
    // The reply is trimmed before it is printed, so " OK\r\n" shows as "OK". A denial does not
    // stop the guest: the punch line must follow in all four cases.
    const std::vector<Case> cases = {
        {"the host accepts", std::string(" OK\r\n"), "[SIGNAL] reply: OK"},
        {"the host denies", std::string("DENY\n"), "[SIGNAL] reply: DENY"},
        {"invalid UTF-8 is replaced", std::string("\xffOK\n"), "[SIGNAL] reply: \xEF\xBF\xBDOK"},
        {"the host never answers: empty after the wait", std::nullopt, "[SIGNAL] reply: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Listening starts before the guest runs, so its connect succeeds even if the listener
        // thread has not reached accept yet.
        tcp::acceptor acceptor(io, tcp::endpoint(LOOPBACK, 0));
        std::string received;
        std::thread listener([&] {
            tcp::socket s(io);
            acceptor.accept(s);
            std::error_code ec;
            // Reads up to the closing brace and line feed that end the message; the bytes are
            // appended to the string that the checks below use.
            asio::read_until(s, asio::dynamic_buffer(received), "}\n", ec);
            if (c.answer) asio::write(s, asio::buffer(*c.answer), ec);
            // Hold the connection until the guest closes it.
            std::array<char, 64> buf;
            while (!ec) s.read_some(asio::buffer(buf), ec);
        });
        const auto signal = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
        auto r = run_guest_with_stun(stun, silent.port(), signal, "s3cret");
        // The thread writes to the received string without a lock, so it must be joined before the
        // string is read. It ends once the guest has closed the connection.
        listener.join();

        // The external line (what STUN reported: our own loopback address), the reply, the punch.
        auto ext = std::find(r.lines.begin(), r.lines.end(), fmt::format("[UDP] my external 127.0.0.1:{}", r.local_port));
        ASSERT_NE(ext, r.lines.end()) << joined(r.lines);
        auto reply = std::find(r.lines.begin(), r.lines.end(), c.reply_line);
        ASSERT_NE(reply, r.lines.end()) << joined(r.lines);
        // The reply must not be the last line, or the next check would dereference the end
        // iterator.
        ASSERT_NE(reply + 1, r.lines.end());
        EXPECT_TRUE((reply + 1)->starts_with("[PUNCH] start:")) << joined(r.lines);
        EXPECT_TRUE(with_prefix(r.lines, "[TRACKER]").empty());

        // The message names this guest and its external address, signed with the token's secret.
        const auto nl = received.find('\n');
        ASSERT_NE(nl, std::string::npos) << received;
        auto judged = judge_signal(received.substr(0, nl), received.substr(nl + 1), std::string("s3cret"));
        EXPECT_EQ(judged.verdict, SignalVerdict::ok) << received;
        EXPECT_EQ(judged.id, GUEST_ID);
        EXPECT_EQ(judged.address, "127.0.0.1");
        // Equality with the punch line's port shows that the STUN query left from the node socket
        // itself; another socket would have reported another port.
        EXPECT_EQ(judged.port, r.local_port);
    }
}

TEST(GuestSignal, AClosedSignallingPortIsReportedAndThePunchStillStarts) {
    FakeStun stun;
    SilentUdp silent;
    const auto closed = test::free_tcp_port();
    // One address is valid but refused, the other has no port to connect to. Both must give the
    // same kind of line, and only the refusal's reason is pinned.
    for (const std::string& signal : {fmt::format("127.0.0.1:{}", closed), std::string("no-port-here")}) {
        SCOPED_TRACE(signal);
        auto r = run_guest_with_stun(stun, silent.port(), signal);
        auto failed = std::find_if(r.lines.begin(), r.lines.end(),
                                   [&](auto& l) { return l.starts_with(fmt::format("[SIGNAL] connect {} failed: ", signal)); });
        ASSERT_NE(failed, r.lines.end()) << joined(r.lines);
        if (signal.starts_with("127.")) {
            EXPECT_EQ(*failed, fmt::format("[SIGNAL] connect {} failed: Connection refused", signal));
        }
        ASSERT_NE(failed + 1, r.lines.end());
        EXPECT_TRUE((failed + 1)->starts_with("[PUNCH] start:")) << joined(r.lines);
        // The punch ran its full course despite the failed signal, down to its own timeout.
        EXPECT_EQ(r.lines.back(), fmt::format("[PUNCH] Failed: punch timeout (no ACK from 127.0.0.1:{})", silent.port()));
    }
}

TEST(GuestSignal, WithoutStunTheSignalIsSkippedSilently) {
    SilentUdp silent;
    test::LineCapture capture;
    GuestSettings s;
    s.node_id = GUEST_ID;
    // No listener is needed here: an attempt to connect would print a [SIGNAL] line, and the test
    // expects none.
    s.signal = "127.0.0.1:1";
    s.punch_timeout = 1;
    // With no server to ask, the guest has no external address, hence nothing to send to the
    // signalling port.
    s.stun_servers = {};
    Runtime rt(2);
    rt.block_on(run_guest(encode_token(contact_token(silent.port(), std::nullopt)), s));
    auto lines = capture.lines();
    EXPECT_TRUE(with_prefix(lines, "[SIGNAL]").empty()) << joined(lines);
    EXPECT_TRUE(with_prefix(lines, "[UDP] my external").empty()) << joined(lines);
    EXPECT_EQ(with_prefix(lines, "[PUNCH] start:").size(), 1u);
}

}  // namespace
}  // namespace vyr

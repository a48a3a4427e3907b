// The reflexive keeper, the STUN keepalive and the signalling listener, against real loopback
// sockets.
#include "host/keeper.h"
#include "wire/protocol.h"
#include "testing/test_support.h"
#include "testing/udp_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vyr {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string HOST_ID = "22222222-3333-4444-5555-666666666666";
const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";

const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

// A host's state over a loopback punch socket, with the runtime running its tasks.
struct HostFixture {
    Runtime rt{2};
    std::shared_ptr<HostState> state;

    explicit HostFixture(std::optional<std::string> secret = std::nullopt) {
        auto node = bind_node_socket(rt.executor(), "127.0.0.1", 0, HOST_ID, std::move(secret));
        EXPECT_TRUE(node.ok());
        state = std::make_shared<HostState>(*node);
        rt.start();
    }
    ~HostFixture() { rt.stop(); }

    udp::endpoint punch_endpoint() const { return state->node.socket().local_endpoint(); }
};

// A plain blocking UDP socket on loopback that collects what arrives.
using Target = test::UdpPeer;

bool is_host_punch(const Bytes& d, Type type, const HostState& state) {
    auto msg = parse_punch(d);
    return !d.empty() && d[0] == static_cast<std::uint8_t>(type) && msg && msg->id == HOST_ID &&
           msg->public_key == state.node.keys().public_key;
}

template <typename T>
T run_task(Runtime& rt, awaitable<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    spawn(rt.executor(), [](std::promise<T>& done, awaitable<T> t) -> awaitable<void> {
        done.set_value(co_await std::move(t));
    }(done, std::move(task)));
    return fut.get();
}

TEST(Keeper, APassSkipsTargetsRefreshedLessThanTenSecondsAgo) {
    test::LineCapture capture;
    HostFixture host;
    Target fresh, ten_old, unseen, stale;
    const auto now = Clock::now();
    auto& st = *host.state;
    for (auto* t : {&fresh, &ten_old, &unseen, &stale}) st.reflexive_targets.insert_or_assign(t->endpoint(), now);
    st.last_refresh.insert_or_assign(fresh.endpoint(), now - 5s);
    st.last_refresh.insert_or_assign(ten_old.endpoint(), now - 10s);
    st.last_refresh.insert_or_assign(stale.endpoint(), now - 30s);

    EXPECT_EQ(run_task(host.rt, keeper_pass(st, now)), 3u);

    EXPECT_TRUE(fresh.collect(100ms).empty());
    for (auto* t : {&ten_old, &unseen, &stale}) {
        auto got = t->collect_from(100ms);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(is_host_punch(got[0].first, Type::PUNCH_PREPARE, st));
        EXPECT_EQ(got[0].second.port(), host.punch_endpoint().port());
        EXPECT_EQ(st.last_refresh.get(t->endpoint()), now);
        EXPECT_TRUE(capture.has_line(
            fmt::format("[REFLEXIVE] PUNCH_PREPARE -> {} (keep mapping)", endpoint_text(t->endpoint()))));
    }
    EXPECT_EQ(st.last_refresh.get(fresh.endpoint()), now - 5s);
    EXPECT_FALSE(capture.has_line_containing(endpoint_text(fresh.endpoint())));

    // Five seconds on, only the target last refreshed by someone else 10 s ago is due: the
    // keeper's own sends count as refreshes.
    EXPECT_EQ(run_task(host.rt, keeper_pass(st, now + 5s)), 1u);
    EXPECT_EQ(fresh.collect(100ms).size(), 1u);
    for (auto* t : {&ten_old, &unseen, &stale}) EXPECT_TRUE(t->collect(50ms).empty());
}

TEST(Keeper, RunsAPassEveryPeriodAndStaysQuietWithoutTargets) {
    test::LineCapture capture;
    HostFixture host;
    Target quiet, busy;
    // Every reading of the injected clock is 15 s after the previous one, as between real passes,
    // and "busy" has sent the host a PUNCH_REQ 5 s before each pass (the listener notes it).
    auto fake_now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    auto passes = std::make_shared<std::atomic<int>>(0);  // the clock is read once a pass
    auto state = host.state;
    auto busy_ep = busy.endpoint();
    KeeperClock clock{50ms, [fake_now, passes, state, busy_ep] {
                          auto now = Clock::time_point(Clock::duration(fake_now->fetch_add(
                              std::chrono::duration_cast<Clock::duration>(15s).count())));
                          state->last_refresh.insert_or_assign(busy_ep, now - 5s);
                          ++*passes;
                          return now;
                      }};
    spawn(host.rt.executor(), run_keeper(host.state, clock));
    // Three passes without targets: nothing sent, nothing printed.
    ASSERT_TRUE(test::eventually([&] { return passes->load() >= 3; }));
    EXPECT_TRUE(capture.lines().empty());

    host.state->reflexive_targets.insert_or_assign(quiet.endpoint(), Clock::now());
    host.state->reflexive_targets.insert_or_assign(busy.endpoint(), Clock::now());
    // One PUNCH_PREPARE to "quiet" per pass; by the third, two whole passes have skipped "busy"
    // (loopback delivers on send, so anything sent to it is waiting in its socket).
    auto got = quiet.collect_until(3, 10s, [](const Bytes&, const udp::endpoint&) { return true; });
    EXPECT_EQ(got.size(), 3u);
    for (auto& [d, from] : got) EXPECT_TRUE(is_host_punch(d, Type::PUNCH_PREPARE, *host.state));
    EXPECT_TRUE(busy.collect(50ms).empty());
    EXPECT_FALSE(capture.has_line_containing(endpoint_text(busy.endpoint())));
}

// The node's own keeper reads the steady clock (no injected "now"): it must keep making passes.
TEST(Keeper, OnTheSteadyClockKeepsMakingPasses) {
    test::LineCapture capture;
    HostFixture host;
    Target target;
    host.state->reflexive_targets.insert_or_assign(target.endpoint(), Clock::now());
    spawn(host.rt.executor(), run_keeper(host.state, KeeperClock{20ms}));
    // Passes 20 ms apart, each refreshing the target only once it is 10 s old: exactly one send,
    // and the keeper still runs (no task died) when a later pass finds the target fresh.
    auto got = target.collect_from(500ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_host_punch(got[0].first, Type::PUNCH_PREPARE, *host.state));
    EXPECT_FALSE(capture.has_line_containing("task ended with an exception"));
    host.state->last_refresh.erase(target.endpoint());
    EXPECT_EQ(target.collect_from(500ms).size(), 1u);
}

TEST(StunKeepalive, SendsTheFixedBindingRequestFromThePunchSocket) {
    HostFixture host;
    Target server;
    const StunServer local{"127.0.0.1", server.endpoint().port()};
    spawn(host.rt.executor(), run_stun_keepalive(host.state, local, 50ms));
    auto got = server.collect_from(300ms);
    ASSERT_GE(got.size(), 2u);
    const std::uint8_t expected[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (auto& [d, from] : got) {
        EXPECT_EQ(d, Bytes(expected, expected + 20));
        EXPECT_EQ(from.port(), host.punch_endpoint().port());
    }
}

TEST(StunKeepalive, EndsQuietlyWhenItsServerHasNoIpv4Address) {
    test::LineCapture capture;
    std::promise<void> done;  // outlives the runtime, which ends a keepalive still running
    auto ended = done.get_future();
    HostFixture host;
    spawn(host.rt.executor(), [](std::shared_ptr<HostState> state, std::promise<void>& done) -> awaitable<void> {
        const StunServer v6_only{"::1", 3478};
        co_await run_stun_keepalive(state, v6_only, 10ms);
        done.set_value();
    }(host.state, done));
    // Returns instead of running forever (it would send every 10 ms); nothing is printed.
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the keepalive still runs";
    EXPECT_TRUE(capture.lines().empty());
}

// --- signalling ---

// A host with a signalling listener on a loopback port; clients talk to it over real TCP.
struct SignalFixture : HostFixture {
    tcp::endpoint listen_at;

    explicit SignalFixture(std::optional<std::string> secret) : HostFixture(secret) {
        tcp::acceptor acceptor(rt.executor(), tcp::endpoint(LOOPBACK, 0));
        listen_at = acceptor.local_endpoint();
        spawn(rt.executor(), run_signal_listener(std::move(acceptor), state, std::move(secret)));
    }

    // Sends `message` (then, with `half_close`, ends the sending direction) and returns the
    // host's one-line answer ("" when the connection closes without one).
    std::string exchange(const std::string& message, bool half_close = false) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(listen_at);
        asio::write(socket, asio::buffer(message));
        if (half_close) socket.shutdown(tcp::socket::shutdown_send);
        std::string answer;
        std::error_code ec;
        asio::read_until(socket, asio::dynamic_buffer(answer), '\n', ec);
        return answer;
    }
};

std::string signal_text(std::string_view mac_hex, std::string_view json) {
    return fmt::format("VYR-SIGNAL/1 {}\n{}\n", mac_hex, json);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(SignalListener, JudgesEachSignalAndAnswersOkDenyOrBad) {
    const std::string secret = "s3cret";
    test::LineCapture capture;
    SignalFixture host(secret);
    Target guest;
    const auto port = guest.endpoint().port();
    const auto json = fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":{}}})", GUEST_ID, port);
    const auto mac = to_hex(signal_hmac(secret, GUEST_ID, "127.0.0.1", port));
    const auto other_mac = to_hex(signal_hmac("other", GUEST_ID, "127.0.0.1", port));
    const std::string id35 = GUEST_ID.substr(0, 35);
    const std::string id37 = GUEST_ID + "7";

    struct Case {
        std::string name;
        std::string message;
        std::string answer;
    };
    const Case cases[] = {
        {"right MAC", signal_text(mac, json), "OK\n"},
        {"upper-case hex of the right MAC", signal_text(upper(mac), json), "OK\n"},
        {"any first word", "HELLO " + mac + "\n" + json + "\n", "OK\n"},
        {"MAC of another secret", signal_text(other_mac, json), "DENY\n"},
        {"63 hex digits", signal_text(mac.substr(0, 63), json), "DENY\n"},
        {"no MAC", "VYR-SIGNAL/1\n" + json + "\n", "DENY\n"},
        {"port 65536 is port 0",
         signal_text(to_hex(signal_hmac(secret, GUEST_ID, "127.0.0.1", 0)),
                     fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":65536}})", GUEST_ID)),
         "BAD\n"},
        {"35-character id",
         signal_text(to_hex(signal_hmac(secret, id35, "127.0.0.1", port)),
                     fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":{}}})", id35, port)),
         "BAD\n"},
        {"37-character id",
         signal_text(to_hex(signal_hmac(secret, id37, "127.0.0.1", port)),
                     fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":{}}})", id37, port)),
         "BAD\n"},
        {"IPv6 without brackets",
         signal_text(to_hex(signal_hmac(secret, GUEST_ID, "::1", port)),
                     fmt::format(R"({{"id":"{}","ip":"::1","port":{}}})", GUEST_ID, port)),
         "BAD\n"},
        {"not JSON", signal_text(mac, "id=" + GUEST_ID), "BAD\n"},
        {"port as text", signal_text(mac, fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":"{}"}})", GUEST_ID, port)),
         "BAD\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(host.exchange(c.message), c.answer) << c.name;

    // A connection that ends before its lines reads two empty lines.
    EXPECT_EQ(host.exchange("", true), "BAD\n");

    // Each denial is logged with the connection's address and the claimed id.
    std::size_t denials = 0, accepts = 0;
    for (auto& l : capture.lines()) {
        if (l.starts_with("[SIGNAL] bad HMAC from 127.0.0.1:") && l.ends_with(fmt::format(" ({})", GUEST_ID))) ++denials;
        if (l == fmt::format("[SIGNAL] peer 11111111 asked to punch 127.0.0.1:{}", port)) ++accepts;
    }
    EXPECT_EQ(denials, 3u);
    EXPECT_EQ(accepts, 3u);
    EXPECT_FALSE(capture.has_line_containing("asked to punch ::1"));
}

TEST(SignalListener, AnAcceptedSignalIsFollowedByPunchReqTowardsTheGuest) {
    test::LineCapture capture;
    SignalFixture host(std::nullopt);
    Target guest;
    const auto port = guest.endpoint().port();
    const auto json = fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":{}}})", GUEST_ID, port);
    // Without a secret whatever MAC text comes along is accepted.
    EXPECT_EQ(host.exchange(signal_text("not-hex-at-all", json)), "OK\n");

    auto got = guest.collect_from(1200ms);
    ASSERT_GE(got.size(), 2u);  // at once, then every 500 ms
    for (auto& [d, from] : got) {
        EXPECT_TRUE(is_host_punch(d, Type::PUNCH_REQ, *host.state));
        EXPECT_EQ(from.port(), host.punch_endpoint().port());
    }
    EXPECT_TRUE(host.state->last_refresh.contains(guest.endpoint()));
    auto lines = capture.lines();
    auto accepted = std::find(lines.begin(), lines.end(),
                              fmt::format("[SIGNAL] peer 11111111 asked to punch 127.0.0.1:{}", port));
    ASSERT_NE(accepted, lines.end());
    ASSERT_NE(accepted + 1, lines.end());
    EXPECT_EQ(*(accepted + 1), fmt::format("[PUNCH] punching 127.0.0.1:{} (signal-triggered)", port));

    // A port of 65537 keeps its low 16 bits: port 1.
    EXPECT_EQ(host.exchange(signal_text("", fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":65537}})", GUEST_ID))),
              "OK\n");
    EXPECT_TRUE(capture.wait_for("[PUNCH] punching 127.0.0.1:1 (signal-triggered)", 2s));
}

TEST(SignalListener, AnOverlongLineEndsTheConnectionWithoutAnswer) {
    SignalFixture host(std::nullopt);
    EXPECT_EQ(host.exchange(std::string(SIGNAL_LINE_MAX + 10, 'x')), "");
    // The listener goes on serving.
    Target guest;
    EXPECT_EQ(host.exchange(signal_text("", fmt::format(R"({{"id":"{}","ip":"127.0.0.1","port":{}}})", GUEST_ID,
                                                        guest.endpoint().port()))),
              "OK\n");
}

}  // namespace
}  // namespace vyr

// Host startup: the printed lines, the token, the short code, punch peers and the tracker tasks,
// with the host running in-process on loopback sockets.
#include "host/host_start.h"
#include "wire/protocol.h"
#include "testing/test_support.h"
#include "testing/udp_peer.h"
#include "wire/token.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

namespace vyr {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string HOST_ID = "22222222-3333-4444-5555-666666666666";
const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const std::string OTHER_ID = "99999999-8888-7777-6666-555555555555";
const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

// The port differs between calls, so tests keep their own copy of the settings and build the
// expected lines from s.port. The keeper is off here because its startup line would otherwise
// appear in the exact line comparisons.
HostSettings base_settings() {
    HostSettings s;
    s.port = test::free_udp_port();
    s.node_id = HOST_ID;
    s.stun_servers = {};  // no STUN answer unless a test provides a server
    s.reflexive = false;
    return s;
}

// A host started in-process on a runtime of its own.
struct RunningHost {
    // Declared before state so that it is destroyed after it: the host's sockets are bound to this
    // runtime's executor.
    Runtime rt{2};
    std::shared_ptr<HostState> state;

    // Bridges the coroutine to the test thread: start_host runs on the runtime, its result goes
    // through the promise, and the constructor blocks on the future. The runtime must be started
    // before that wait or it would never end. A failed start gives a null state, so tests check it
    // before use.
    explicit RunningHost(HostSettings settings) {
        rt.start();
        std::promise<std::shared_ptr<HostState>> started;
        auto fut = started.get_future();
        // The lambda captures nothing on purpose. It is a temporary that is gone once spawn
        // returns, while its parameters live in the coroutine frame; a capture would dangle after
        // the first suspension. The promise may be a reference because the constructor waits for
        // it.
        spawn(rt.executor(), [](HostSettings s, std::promise<std::shared_ptr<HostState>>& p) -> awaitable<void> {
            p.set_value(co_await start_host(std::move(s)));
        }(std::move(settings), started));
        state = fut.get();
    }
    // Stopping comes first, before the members go, so no host task is still running while the
    // state is released.
    ~RunningHost() { rt.stop(); }
};

// A guest's punch socket on loopback.
struct Peer : test::UdpPeer {
    std::string id;
    KeyPair keys = generate_keypair();

    explicit Peer(std::string node_id = GUEST_ID) : id(std::move(node_id)) {}
    // Sends from the peer's own socket, so the host sees that socket's address as the source and
    // can answer to it.
    void send(Type type, std::uint16_t port) {
        auto d = encode_punch(type, id, keys.public_key);
        socket.send_to(asio::buffer(*d), udp::endpoint(LOOPBACK, port));
    }
};

// Lines from the first one starting with `first` on.
std::vector<std::string> lines_from(const std::vector<std::string>& lines, const std::string& first) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(first); });
    return {it, lines.end()};
}

TEST(HostStart, PrintsItsStartupLinesInOrderAndATokenThatLeadsBackToIt) {
    test::LineCapture capture;
    Peer punch_peer;
    auto s = base_settings();
    s.secret = "s3cret";
    s.signal_port = test::free_tcp_port();
    s.reflexive = true;
    s.tracker_host = "tracker.example:8080";
    s.no_register = true;
    s.socks_port = 10777;
    // The bad entry stands first to show that it is reported and skipped without keeping the valid
    // peer after it from being punched.
    s.punch_peers = {"nonsense", endpoint_text(punch_peer.endpoint())};
    RunningHost host(s);
    ASSERT_TRUE(host.state);

    const auto p = s.port;
    const std::vector<std::string> expected = {
        fmt::format("[SIGNAL] listening on 0.0.0.0:{}", *s.signal_port),
        fmt::format("[NODE] listening on 0.0.0.0:{}  NodeID={}", p, HOST_ID),
        fmt::format("[UDP] listening on 0.0.0.0:{}", p),
        fmt::format("[UDP] punch_port={} (STUN failed)", p),
        "[HOST] ready to accept PUNCH_REQ and UDP-SYN",
        "[REFLEXIVE] keeper started (15s, adaptive)",
        "[PUNCH] bad peer address nonsense: invalid socket address syntax",
        fmt::format("[PUNCH] punching peer {} (opens NAT filter)", endpoint_text(punch_peer.endpoint())),
        fmt::format("[NODE] advertised 127.0.0.1:{}", p),
        fmt::format("[TOKEN] v=4 contacts=1 ip=127.0.0.1 punch={}", p),
    };
    auto lines = capture.lines();
    // Ten fixed lines plus the token line make eleven. This has to be an ASSERT because the loop
    // and the token check below index into the vector.
    ASSERT_GE(lines.size(), expected.size() + 1) << fmt::format("{}", fmt::join(lines, "\n"));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    // The token text differs on each run, so only the prefix is compared. "[TOKEN] " is 8
    // characters long, which is the offset cut off before decoding.
    ASSERT_TRUE(lines[expected.size()].starts_with("[TOKEN] "));
    EXPECT_EQ(lines.size(), expected.size() + 1) << "no tracker lines with --no-register";

    // The token: the host's identity, the tracker split at its colon, the contact hidden by the
    // secret and opening to the advertised address.
    auto token = decode_token(lines[expected.size()].substr(8));
    ASSERT_TRUE(token.ok()) << fmt::format("{:#}", token.error());
    EXPECT_EQ(token->my_id, HOST_ID);
    EXPECT_EQ(token->peer, HOST_ID);
    EXPECT_EQ(token->tracker_host, "tracker.example");
    EXPECT_EQ(token->tracker_port, 8080);
    EXPECT_EQ(token->port, p);
    EXPECT_EQ(token->socks_port, 10777);
    ASSERT_EQ(token->contacts.size(), 1u);
    EXPECT_EQ(token->contacts[0].ip, "");
    EXPECT_EQ(token->contacts[0].port, 0);
    // Fills in the contact in place: before the call its IP is empty and its port 0, afterwards
    // they are the loopback address and the host's port.
    open_contacts(*token);
    EXPECT_EQ(token->contacts[0].ip, "127.0.0.1");
    EXPECT_EQ(token->contacts[0].port, p);

    // The punch peer is punched from the host's port and survives as a reflexive target.
    auto got = punch_peer.collect(700ms);
    // Punching repeats, and how many datagrams fall into the window depends on timing, so only a
    // lower bound is checked.
    ASSERT_GE(got.size(), 2u);
    for (auto& d : got) {
        auto msg = parse_punch(d);
        ASSERT_TRUE(msg);
        EXPECT_EQ(d[0], 0x10);
        EXPECT_EQ(msg->id, HOST_ID);
        EXPECT_EQ(msg->public_key, host.state->node.keys().public_key);
    }
    // Both maps matter: reflexive_targets is replaced when a node list arrives, and punch_peers is
    // what lets this address survive that replacement.
    EXPECT_TRUE(host.state->punch_peers.contains(punch_peer.endpoint()));
    EXPECT_TRUE(host.state->reflexive_targets.contains(punch_peer.endpoint()));
}

// A loopback STUN server that maps every request to 198.51.100.7:40000.
struct FakeStun {
    // Never run: the socket is used only with synchronous calls and needs the context just to be
    // constructed.
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(LOOPBACK, 0)};
    std::thread thread;
    std::atomic<bool> stop = false;

    // The thread starts in the constructor body rather than in its member initialiser, because
    // stop is declared after thread and would not be initialised yet.
    FakeStun() {
        // With a blocking socket the thread would sit in receive_from and not look at stop again
        // until a datagram came, so the join in the destructor could hang.
        socket.non_blocking(true);
        thread = std::thread([this] {
            while (!stop) {
                Bytes buf(1500);
                udp::endpoint from;
                std::error_code ec;
                auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
                // A binding request without attributes is just the 20-byte STUN header. Errors,
                // including "nothing to read yet", and other sizes are dropped after a short sleep
                // that keeps the loop from spinning.
                if (ec || n != 20) {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                // STUN header of a binding success response: type 0x0101, body length 12, then the
                // magic cookie 0x2112A442. The 12 bytes are one attribute, a 4-byte header and an
                // 8-byte value, so the length must change with the body.
                Bytes reply = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
                // Bytes 8 to 19 of the request are its transaction ID. They are echoed because a
                // STUN client matches a response to its request by them.
                reply.insert(reply.end(), buf.begin() + 8, buf.begin() + 20);
                // XOR-MAPPED-ADDRESS carries the port XORed with the cookie's upper 16 bits: 40000
                // is 0x9C40, and 0x9C40 ^ 0x2112 = 0xBD52, sent as BD 52.
                const std::uint16_t port = 40000 ^ 0x2112;
                const std::uint8_t ip[4] = {198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42};
                reply.insert(reply.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                                           static_cast<std::uint8_t>(port & 0xff)});
                reply.insert(reply.end(), ip, ip + 4);
                // The error code is ignored, but passing it matters: the overload without it
                // throws, and an exception leaving the thread would end the test program.
                socket.send_to(asio::buffer(reply), from, 0, ec);
            }
        });
    }
    // The flag must be set before the join, and the join must finish before the socket and its
    // context are destroyed, as the thread uses both.
    ~FakeStun() {
        stop = true;
        thread.join();
    }
    StunServer server() const { return {"127.0.0.1", socket.local_endpoint().port()}; }
};

TEST(HostStart, TheAdvertisedAddressFollowsStunAndAdvertise) {
    FakeStun stun;
    struct Case {
        bool stun_works;
        std::optional<std::string> advertise;
        std::string ip;         // advertised IP text
        bool external_port;     // the STUN port, else the local one
    };
    const Case cases[] = {
        {true, std::nullopt, "198.51.100.7", true},
        {false, std::nullopt, "127.0.0.1", false},
        {true, "localhost", "localhost", false},
        {true, "127.0.0.5", "127.0.0.5", false},
        {true, "203.0.113.1", "203.0.113.1", true},
        {false, "203.0.113.1", "203.0.113.1", false},
    };
    for (const auto& c : cases) {
        test::LineCapture capture;
        auto s = base_settings();
        if (c.stun_works) s.stun_servers = {stun.server()};
        s.advertise = c.advertise;
        RunningHost host(s);
        ASSERT_TRUE(host.state);
        const std::uint16_t port = c.external_port ? 40000 : s.port;
        const auto name = c.advertise.value_or("(none)");
        // This line reports the STUN result alone, whatever --advertise says; the two checks after
        // it cover the combined address.
        EXPECT_TRUE(capture.has_line(c.stun_works ? "[UDP] punch_port=40000 (external 198.51.100.7)"
                                                  : fmt::format("[UDP] punch_port={} (STUN failed)", s.port)))
            << name;
        EXPECT_TRUE(capture.has_line(fmt::format("[NODE] advertised {}:{}", c.ip, port))) << name;
        EXPECT_TRUE(capture.has_line(fmt::format("[TOKEN] v=4 contacts=1 ip={} punch={}", c.ip, port))) << name;
        if (c.stun_works) {
            EXPECT_EQ(host.state->external, udp::endpoint(asio::ip::make_address_v4("198.51.100.7"), 40000));
        } else {
            EXPECT_FALSE(host.state->external.has_value());
        }
    }
}

TEST(HostStart, SaysWhyWhenASocketCannotBeBound) {
    asio::io_context io;
    udp::socket taken_udp(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    tcp::acceptor taken_tcp(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
    {
        test::LineCapture capture;
        auto s = base_settings();
        s.port = taken_udp.local_endpoint().port();
        RunningHost host(s);
        EXPECT_FALSE(host.state);
        // Comparing the whole output shows that a failed start prints this one line and no
        // "listening" line before it.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{fmt::format(
                                       "[HOST] start failed: bind 0.0.0.0:{}: Address already in use", s.port)});
    }
    {
        test::LineCapture capture;
        auto s = base_settings();
        s.signal_port = taken_tcp.local_endpoint().port();
        RunningHost host(s);
        EXPECT_FALSE(host.state);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{fmt::format(
                                       "[HOST] start failed: bind 0.0.0.0:{}: Address already in use", *s.signal_port)});
    }
}

// --- a tracker stand-in: a loopback HTTP server with canned answers ---

struct SeenRequest {
    std::string method;
    std::string target;
    std::string body;
};

struct FakeTracker {
    Runtime rt{1};
    // Opened, bound and listening as soon as it is constructed, so base() is valid at once and
    // early connections queue until serve accepts them. It needs the runtime's executor, hence its
    // place after rt.
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(LOOPBACK, 0)};
    // Answer body for a request (status 200, JSON).
    std::function<std::string(const SeenRequest&)> answer;
    // Guards requests, which handlers append to on the runtime while the test thread reads through
    // seen().
    std::mutex m;
    std::vector<SeenRequest> requests;

    explicit FakeTracker(std::function<std::string(const SeenRequest&)> a) : answer(std::move(a)) {
        spawn(rt.executor(), serve());
        rt.start();
    }
    ~FakeTracker() { rt.stop(); }
    std::string base() const { return fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()); }
    // Returns a snapshot; requests that arrive later show up only in a new call.
    std::vector<SeenRequest> seen() {
        std::lock_guard lock(m);
        return requests;
    }

    // Gives each connection a coroutine of its own, so a slow client does not hold up the next
    // accept. An accept error ends the loop.
    awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
            if (ec) co_return;
            spawn(rt.executor(), handle(std::move(socket)));
        }
    }
    // Serves one request per connection: read up to the blank line, parse, read the rest of the
    // body, answer. The socket is a by-value parameter, so it closes when the coroutine ends, as
    // the "Connection: close" header announces.
    awaitable<void> handle(tcp::socket socket) {
        std::string data;
        std::string chunk(4096, '\0');
        std::size_t head_end;
        // Searches all the data again after each read, because the four-byte terminator may be
        // split between two reads.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
            if (ec) co_return;
            data.append(chunk.data(), n);
        }
        SeenRequest req;
        auto line_end = data.find("\r\n");
        auto first = data.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // The target lies between the first and last space. In "POST /claim HTTP/1.1" these are at
        // 4 and 11, so 11 - 4 - 1 = 6 characters are taken: "/claim".
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        std::size_t length = 0;
        auto head = data.substr(0, head_end);
        // Starts at the end of the request line, so only header lines are visited. The last one
        // has no line break in head; the inner find then gives npos, the length wraps to a huge
        // value, and substr cuts it at the end of the string.
        for (auto pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
            auto line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
            std::string lower = line;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Header names are case-insensitive, hence the lowered copy. "content-length:" is 15
            // characters, and stoul skips the space after it. Without this header the length stays
            // 0 and no body is awaited.
            if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
        }
        // The reads above may already have brought in part of the body, so only the remainder is
        // read below.
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
            if (ec) co_return;
            req.body.append(chunk.data(), n);
        }
        auto body = answer(req);
        {
            // Recorded before the reply is written, so once the host has acted on an answer its
            // request is already in seen(). The scope releases the lock before the co_await below,
            // so the mutex is not held across a suspension.
            std::lock_guard lock(m);
            requests.push_back(req);
        }
        auto reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            body.size(), body);
        co_await asio::async_write(socket, asio::buffer(reply), use_nothrow);
    }
};

TEST(HostStart, PublishesAShortCodeOnlyWithATracker) {
    {
        test::LineCapture capture;
        auto s = base_settings();
        s.publish_code = true;
        RunningHost host(s);
        ASSERT_TRUE(host.state);
        auto lines = lines_from(capture.lines(), "[TOKEN] v=4");
        ASSERT_EQ(lines.size(), 3u);
        // The text says that --tracker-host is needed to publish the code. Startup itself still
        // succeeds, as the state check above shows.
        EXPECT_EQ(lines[2], "[CODE] нужен --tracker-host для публикации кода");
    }
    struct Case {
        std::string answer;
        std::vector<std::string> lines;
    };
    // One usable answer, one that is not JSON and one that is JSON without a code. The host adds
    // the "VYR-" prefix to the code, and a failed claim costs only its own line, not the start.
    const Case cases[] = {
        {R"({"code":"AB12CD34"})", {"[CODE] VYR-AB12CD34", "[CODE] сообщи этот код гостю: VYR-AB12CD34"}},
        {"<html>busy</html>", {"[CODE] claim failed: claim: bad json"}},
        {R"({"error":"nope"})", {"[CODE] claim failed: claim: no code in response"}},
    };
    for (const auto& c : cases) {
        test::LineCapture capture;
        FakeTracker tracker([&](const SeenRequest&) { return c.answer; });
        auto s = base_settings();
        s.publish_code = true;
        s.secret = "s3cret";
        s.tracker_host = tracker.base();
        // Keeps register and pending requests away from the tracker, so the claim is the only
        // request and the exact count below holds.
        s.no_register = true;
        RunningHost host(s);
        ASSERT_TRUE(host.state);
        auto lines = lines_from(capture.lines(), "[TOKEN] v=4");
        ASSERT_EQ(lines.size(), 2 + c.lines.size()) << c.answer;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines);

        // The claim carries the printed token and the secret.
        auto seen = tracker.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, "/claim");
        auto body = nlohmann::json::parse(seen[0].body);
        EXPECT_EQ(body["token"], lines[1].substr(8));
        EXPECT_EQ(body["secret"], "s3cret");
    }
}

TEST(HostStart, RegistersWithTheTrackerAndPunchesTowardsPendingRequests) {
    test::LineCapture capture;
    Peer guest;
    // Makes only the first /pending poll return requests; later polls get an empty list. It is
    // atomic because the answer function runs on the tracker's runtime.
    std::atomic<int> pending_answers = 0;
    FakeTracker tracker([&](const SeenRequest& r) -> std::string {
        if (r.target.starts_with("/pending") && pending_answers++ == 0)
            return fmt::format(R"([{{"from":"{}","ip":"127.0.0.1","punch_port":{}}},)"
                               R"({{"from":"{}","ip":"not an ip","punch_port":1}}])",
                               GUEST_ID, guest.endpoint().port(), OTHER_ID);
        if (r.target.starts_with("/pending")) return "[]";
        return "{}";
    });
    auto s = base_settings();
    s.secret = "s3cret";
    s.tracker_host = tracker.base();
    RunningHost host(s);
    ASSERT_TRUE(host.state);

    // Registration at once, with the advertised address.
    ASSERT_TRUE(capture.wait_for("[TRACKER] registered on", 5s));
    EXPECT_TRUE(capture.has_line(fmt::format("[TRACKER] registered on {}", tracker.base())));
    auto seen = tracker.seen();
    auto reg = std::find_if(seen.begin(), seen.end(), [](auto& r) { return r.target == "/register"; });
    ASSERT_NE(reg, seen.end());
    // Compared as text, so the order of the keys counts too. Without a STUN answer, port and
    // punch_port are both the host's local port.
    EXPECT_EQ(reg->body, fmt::format(R"({{"nodeId":"{}","host":"127.0.0.1","port":{},"punch_port":{},)"
                                     R"("external_ip":"127.0.0.1","secret":"s3cret","role":"host","nat":"unknown"}})",
                                     HOST_ID, s.port, s.port));

    // The pending request, after about 2 s: the guest becomes known and is punched.
    const auto guest_text = endpoint_text(guest.endpoint());
    ASSERT_TRUE(capture.wait_for("[AUTO-PUNCH]", 6s));
    EXPECT_TRUE(capture.has_line(fmt::format("[AUTO-PUNCH] {} -> {}", GUEST_ID, guest_text)));
    // The second pending entry has an address that does not parse, so it must be dropped without a
    // line that names its id.
    EXPECT_FALSE(capture.has_line_containing(OTHER_ID));
    EXPECT_TRUE(capture.wait_for(fmt::format("[PUNCH] punching {} (signal-triggered)", guest_text), 2s));
    auto got = guest.collect(700ms);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x10);
    EXPECT_TRUE(host.state->node.known_ids.contains(GUEST_ID));
    EXPECT_TRUE(host.state->reflexive_targets.contains(guest.endpoint()));
    EXPECT_TRUE(host.state->last_refresh.contains(guest.endpoint()));
    auto pending = std::find_if(seen.begin(), seen.end(), [](auto& r) { return r.target.starts_with("/pending"); });
    // The earlier snapshot dates from just after registration and may lack the poll. Assigning a
    // new one invalidates iterators into the old one, so the search is repeated.
    seen = tracker.seen();
    pending = std::find_if(seen.begin(), seen.end(), [](auto& r) { return r.target.starts_with("/pending"); });
    ASSERT_NE(pending, seen.end());
    EXPECT_EQ(pending->method, "GET");
    EXPECT_EQ(pending->target, fmt::format("/pending?node={}&secret=s3cret", HOST_ID));
}

TEST(HostStart, ANodeListReplacesTheTargetsButKeepsPunchPeers) {
    // Not started: the socket only needs an executor, and apply_node_list is called directly on
    // this thread.
    Runtime rt(1);
    auto socket = bind_node_socket(rt.executor(), "127.0.0.1", 0, HOST_ID, std::nullopt);
    ASSERT_TRUE(socket.ok());
    HostState state(*socket);
    const auto peer = udp::endpoint(LOOPBACK, 7000);
    const auto old_target = udp::endpoint(LOOPBACK, 7001);
    state.punch_peers.insert_or_assign(peer, std::monostate{});
    state.reflexive_targets.insert_or_assign(peer, Clock::now());
    // Both addresses begin as targets but only peer is also a punch peer, so the replacement must
    // drop port 7001 and keep 7000.
    state.reflexive_targets.insert_or_assign(old_target, Clock::now());

    std::vector<NodeInfo> nodes(6);
    nodes[0].nodeId = HOST_ID;  // ourselves
    nodes[0].host = "127.0.0.1";
    nodes[0].punch_port = 7100;
    nodes[1].nodeId = GUEST_ID;  // external IP wins over host
    nodes[1].host = "10.0.0.1";
    nodes[1].external_ip = "203.0.113.5";
    nodes[1].punch_port = 7101;
    nodes[2].nodeId = OTHER_ID;  // no punch port: known, not a target
    nodes[2].host = "203.0.113.6";
    nodes[3].nodeId = "";  // no id: ignored
    nodes[3].host = "203.0.113.7";
    nodes[3].punch_port = 7103;
    nodes[4].nodeId = "44444444-3333-4444-5555-666666666666";  // empty external IP: the host
    nodes[4].host = "203.0.113.8";
    nodes[4].external_ip = "";
    nodes[4].punch_port = 7104;
    nodes[5].nodeId = "55555555-3333-4444-5555-666666666666";  // punch port 0
    nodes[5].host = "203.0.113.9";
    nodes[5].punch_port = 0;

    // Counts the targets taken from the list, nodes 1 and 4, and not the kept punch peer, which is
    // why three targets follow from a result of 2.
    EXPECT_EQ(apply_node_list(state, nodes), 2u);
    std::set<std::string> targets;
    state.reflexive_targets.for_each([&](const udp::endpoint& ep, auto&) { targets.insert(endpoint_text(ep)); });
    EXPECT_EQ(targets, (std::set<std::string>{"127.0.0.1:7000", "203.0.113.5:7101", "203.0.113.8:7104"}));
    std::set<std::string> known;
    state.node.known_ids.for_each([&](const std::string& id, auto&) { known.insert(id); });
    // Having an id is enough to become known: nodes 2 and 5 are here although neither has a usable
    // punch port. Our own id and the empty one are left out.
    EXPECT_EQ(known, (std::set<std::string>{GUEST_ID, OTHER_ID, nodes[4].nodeId, nodes[5].nodeId}));
}

TEST(HostStart, SplitsTheTrackerAddressAtItsColons) {
    struct Case {
        std::string text;
        std::string host;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"tracker.example:8080", "tracker.example", 8080},
        {"10.0.0.1:80:extra", "10.0.0.1", 80},
        {"tracker.example", "tracker.example", std::nullopt},
        {"tracker.example:99999", "tracker.example", std::nullopt},
        {"https://tracker.example/api", "https", std::nullopt},
        {"tracker.example:", "tracker.example", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = split_tracker_host(c.text);
        EXPECT_EQ(t.host, c.host) << c.text;
        EXPECT_EQ(t.port, c.port) << c.text;
    }
}

// Without tracker tasks no id is known; the accept-any switch reaches the listener (whose rule
// for unknown ids is tested in host_test.cpp).
TEST(HostStart, WithoutRegistrationNoIdIsKnownAndTheAcceptAnySwitchIsPassedOn) {
    test::LineCapture capture;
    auto s = base_settings();
    s.accept_any_punch = true;
    RunningHost host(s);
    ASSERT_TRUE(host.state);
    EXPECT_TRUE(host.state->accept_any_punch);
    EXPECT_EQ(host.state->node.known_ids.size(), 0u);
    Peer guest;
    guest.send(Type::PUNCH_REQ, s.port);
    ASSERT_TRUE(capture.wait_for("[PUNCH] PUNCH_REQ from unknown id=11111111 -- accepted (--accept-any-punch)", 10s));
    // Accepting the punch does not add the id to the known ones, so the count stays 0 after the
    // guest was let in.
    EXPECT_EQ(host.state->node.known_ids.size(), 0u);
}

}  // namespace
}  // namespace vyr

// The host datagram listener, driven by raw datagrams from loopback sockets.
#include "testing/host_fixture.h"

#include <deque>

namespace vyr::test {
namespace {

// A peer that speaks raw datagrams to the host.
class RawPeer {
public:
    explicit RawPeer(udp::endpoint host) : host_(asio::ip::make_address("127.0.0.1"), host.port()) {}
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    udp::endpoint endpoint() const { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port()); }

    void send(ByteView d) {
        asio::error_code ec;
        socket_.send_to(asio::buffer(d.data(), d.size()), host_, 0, ec);
    }

    // The next datagram within `wait`: a receive on the socket's own context, run for at most
    // that long and then cancelled.
    std::optional<Bytes> receive(std::chrono::milliseconds wait = 2000ms) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            Bytes b(65535);
            udp::endpoint from;
            std::optional<asio::error_code> result;
            std::size_t n = 0;
            socket_.async_receive_from(asio::buffer(b), from, [&](asio::error_code ec, std::size_t got) {
                result = ec;
                n = got;
            });
            io_.restart();
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= Clock::duration::zero() || io_.run_for(left) == 0) {
                asio::error_code ignored;
                socket_.cancel(ignored);
                io_.restart();
                io_.run();
            }
            if (!result || *result == asio::error::operation_aborted) return std::nullopt;
            // Windows reports an earlier datagram's ICMP "port unreachable" on the next receive:
            // that is no answer from the host, so wait on.
            if (*result == asio::error::connection_reset || *result == asio::error::connection_refused) continue;
            if (*result) return std::nullopt;
            b.resize(n);
            return b;
        }
    }
    // Next datagram of the given type, skipping others (kept in `skipped` when given).
    std::optional<Bytes> receive_type(Type t, std::chrono::milliseconds wait = 2000ms,
                                      std::deque<Bytes>* skipped = nullptr) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (d && !d->empty() && (*d)[0] == static_cast<std::uint8_t>(t)) return d;
            if (d && skipped) skipped->push_back(std::move(*d));
        }
        return std::nullopt;
    }

    // The listener handles one datagram at a time: its PONG to this PING comes after every answer
    // to what was sent before. Returns those answers (other datagrams that came before the PONG).
    std::vector<Bytes> barrier() {
        const Bytes ping = encode_transport(Type::PING, 0xB0, 0xB1);
        Bytes pong = ping;
        pong[0] = static_cast<std::uint8_t>(Type::PONG);
        send(ping);
        std::vector<Bytes> before;
        while (auto d = receive(10000ms)) {
            if (*d == pong) return before;
            before.push_back(std::move(*d));
        }
        ADD_FAILURE() << "no PONG";
        return before;
    }

private:
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

    asio::io_context io_;
    udp::socket socket_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    udp::endpoint host_;
};

Bytes punch_from_guest(Type type) {
    static const KeyPair keys = generate_keypair();
    return *encode_punch(type, GUEST_ID, keys.public_key);
}

class Listener : public HostGuest {
protected:
    LineCapture lines;

    std::vector<std::string> lines_since(std::size_t from) const {
        auto all = lines.out_lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

TEST_F(Listener, AnswersOrIgnoresEachKindOfDatagram) {
    RawPeer peer(host_address());
    const auto from = peer.address();
    Bytes ping20 = {0x05, 1, 2, 3, 4, 5, 6, 7, 8};
    ping20.resize(20, 0xEE);
    Bytes stun = {0x01, 0x01, 0x00, 0x0C};
    stun.resize(32, 0);
    Bytes short_req = punch_from_guest(Type::PUNCH_REQ);
    short_req.pop_back();

    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<Bytes> reply;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty datagram", {}, std::nullopt, {}},
        {"lone 0x01", {0x01}, std::nullopt, {"[UDP] unknown type=0x01 1 bytes from " + from}},
        {"STUN success response", stun, std::nullopt, {}},
        {"PING of 20 bytes", ping20, Bytes{0x06, 1, 2, 3, 4, 5, 6, 7, 8}, {}},
        {"PUNCH_ACK at a host", punch_from_guest(Type::PUNCH_ACK), std::nullopt,
         {"[UDP] unknown type=0x11 69 bytes from " + from}},
        {"SYN-ACK at a host", encode_transport(Type::SYN_ACK, 1, 0), std::nullopt,
         {"[UDP] unknown type=0x12 9 bytes from " + from}},
        {"PUNCH_REQ of 68 bytes", short_req, std::nullopt, {}},
        {"PUNCH_PREPARE from unknown id", punch_from_guest(Type::PUNCH_PREPARE), std::nullopt,
         {"[REFLEXIVE] PUNCH_PREPARE from unknown id=22222222 -- silent drop"}},
        {"UDP-SYN without a session", encode_transport(Type::UDP_SYN, 5, 0, Bytes(40, 1)), std::nullopt,
         {"[UDP-SYN] no key for " + from + " -- rejected"}},
    };
    for (const auto& c : cases) {
        const auto before = lines.out_lines().size();
        peer.send(c.datagram);
        if (c.reply) {
            auto got = peer.receive();
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, *c.reply) << c.name;
        }
        EXPECT_EQ(peer.barrier().size(), 0u) << c.name << ": unexpected answer";
        EXPECT_EQ(lines_since(before), c.lines) << c.name;
    }
}

TEST_F(Listener, PunchFromKnownPeerStoresTheSessionKeyAndAnswers) {
    host->add_known_id(GUEST_ID, Clock::now());
    RawPeer peer(host_address());
    const KeyPair guest_keys = generate_keypair();
    const auto expected = accept_peer(HOST_ID, host_node->keys.public_key, guest_keys, GUEST_ID);
    ASSERT_TRUE(expected);

    peer.send(*encode_punch(Type::PUNCH_REQ, GUEST_ID, guest_keys.public_key));
    auto ack = peer.receive_type(Type::PUNCH_ACK);
    ASSERT_TRUE(ack);
    auto parsed = parse_punch(*ack);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, HOST_ID);
    EXPECT_EQ(parsed->public_key, host_node->keys.public_key);
    peer.barrier();
    const auto fp = key_fingerprint(expected->key);
    EXPECT_EQ(lines.out_lines(), (std::vector<std::string>{
                                     "[UDP] PUNCH_REQ from " + peer.address() + " id=22222222 -- PUNCH_ACK with key",
                                     "[PUNCH] UDP key established peer=22222222 fp=" + fp,
                                     "[UI-PEER] id=" + GUEST_ID + " addr=" + peer.address(),
                                 }));
    EXPECT_EQ(host->session_key(peer.address()), expected->key);
    EXPECT_TRUE(host->reflexive_targets.contains(peer.endpoint()));
    EXPECT_TRUE(host->last_refresh.contains(peer.endpoint()));

    // PUNCH_PREPARE: the same key rule, its own line, reflexive_targets untouched.
    RawPeer other(host_address());
    other.send(*encode_punch(Type::PUNCH_PREPARE, GUEST_ID, guest_keys.public_key));
    ASSERT_TRUE(other.receive_type(Type::PUNCH_ACK));
    other.barrier();
    EXPECT_TRUE(lines.has_line("[REFLEXIVE] PUNCH_PREPARE from " + other.address() + " id=22222222 -- PUNCH_ACK fp=" + fp));
    EXPECT_EQ(host->session_key(other.address()), expected->key);
    EXPECT_FALSE(host->reflexive_targets.contains(other.endpoint()));
    EXPECT_TRUE(host->last_refresh.contains(other.endpoint()));
}

// The rule for a PUNCH_REQ from an id the host does not know: dropped without an answer, unless
// any punch is accepted (--accept-any-punch). The host's start-up and command line only pass the
// switch on (host_test_start*.cpp).
TEST_F(Listener, UnknownPunchReqIsDroppedUnlessAnyIsAccepted) {
    struct Case {
        bool accept_any;
        bool answered;
        std::string first_line;
    };
    const Case cases[] = {
        {false, false, "[PUNCH] PUNCH_REQ from unknown id=22222222 -- silent drop"},
        {true, true, "[PUNCH] PUNCH_REQ from unknown id=22222222 -- accepted (--accept-any-punch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept_any);
        host->accept_any_punch = c.accept_any;
        RawPeer peer(host_address());
        const auto before = lines.out_lines().size();
        peer.send(punch_from_guest(Type::PUNCH_REQ));
        auto answers = peer.barrier();
        auto out = lines_since(before);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], c.first_line);
        EXPECT_EQ(host->session_key(peer.address()).has_value(), c.answered);
        if (!c.answered) {
            EXPECT_TRUE(answers.empty());
            EXPECT_EQ(out.size(), 1u);
            continue;
        }
        ASSERT_EQ(answers.size(), 1u);
        auto ack = parse_punch(answers[0]);
        ASSERT_TRUE(ack);
        EXPECT_EQ(answers[0][0], static_cast<std::uint8_t>(Type::PUNCH_ACK));
        EXPECT_EQ(ack->id, HOST_ID);
        EXPECT_EQ(out.size(), 4u);
    }
}

// A full session table makes room by evicting the key refreshed longest ago, so a long-running
// host keeps accepting new guests.
TEST_F(Listener, FullSessionTableEvictsTheKeyRefreshedLongestAgo) {
    host->accept_any_punch = true;
    std::vector<std::unique_ptr<RawPeer>> peers;
    auto punch = [&](RawPeer& p) {
        p.send(punch_from_guest(Type::PUNCH_REQ));
        ASSERT_TRUE(p.receive_type(Type::PUNCH_ACK));
    };
    for (std::size_t i = 0; i < SESSION_KEYS_MAX; ++i) {
        peers.push_back(std::make_unique<RawPeer>(host_address()));
        punch(*peers.back());
    }
    EXPECT_EQ(host->session_keys.size(), SESSION_KEYS_MAX);
    punch(*peers[0]);  // refreshed: peers[1] is now the oldest
    peers.push_back(std::make_unique<RawPeer>(host_address()));
    punch(*peers.back());

    EXPECT_EQ(host->session_keys.size(), SESSION_KEYS_MAX);
    EXPECT_TRUE(host->session_key(peers[0]->address()));
    EXPECT_FALSE(host->session_key(peers[1]->address()));
    EXPECT_TRUE(host->session_key(peers.back()->address()));

    // The newest guest can open a flow; the evicted one is rejected.
    const auto key = *host->session_key(peers.back()->address());
    peers.back()->send(encode_transport(Type::UDP_SYN, 77, 0, seal(key, as_bytes("127.0.0.1:1"))));
    peers[1]->send(encode_transport(Type::UDP_SYN, 78, 0, seal(key, as_bytes("127.0.0.1:1"))));
    peers[1]->barrier();
    EXPECT_TRUE(lines.has_line("[UDP-SYN] flow=77 -> 127.0.0.1:1 (peer " + peers.back()->address() + ")"));
    EXPECT_TRUE(lines.has_line("[UDP-SYN] no key for " + peers[1]->address() + " -- rejected"));
}

// A guest that uses its key (it opened a flow) is not pushed out by punches alone: a full table
// of punched-only addresses evicts among those, however recently the used key was stored.
TEST_F(Listener, SessionKeyInUseSurvivesAFloodOfPunches) {
    host->accept_any_punch = true;
    auto punch = [&](RawPeer& p) {
        p.send(punch_from_guest(Type::PUNCH_REQ));
        ASSERT_TRUE(p.receive_type(Type::PUNCH_ACK));
    };
    RawPeer live(host_address());
    punch(live);
    const auto key = *host->session_key(live.address());
    live.send(encode_transport(Type::UDP_SYN, 90, 0, seal(key, as_bytes("127.0.0.1:1"))));
    live.barrier();
    for (std::size_t i = 0; i < SESSION_KEYS_MAX + 8; ++i) {
        RawPeer spoofed(host_address());
        punch(spoofed);
    }
    EXPECT_EQ(host->session_keys.size(), SESSION_KEYS_MAX);
    EXPECT_EQ(host->session_key(live.address()), key);
}

// The address and id tables are bounded (the oldest entry goes) and swept of old entries;
// addresses given with --punch-peer stay.
TEST(HostTables, AreBoundedAndExpire) {
    Runtime rt{1};
    auto node = bind_node_socket(rt.executor(), "127.0.0.1", 0, HOST_ID, std::nullopt);
    ASSERT_TRUE(node);
    HostState st(*node);
    const auto t0 = Clock::now();
    auto ep = [](int i) {
        return udp::endpoint(asio::ip::make_address("10.0.0.1"), static_cast<std::uint16_t>(1000 + i));
    };
    st.punch_peers.insert_or_assign(ep(0), std::monostate{});
    for (int i = 0; i < 3000; ++i) {
        const auto t = t0 + std::chrono::milliseconds(i);
        st.add_reflexive_target(ep(i), t);
        st.note_refresh(ep(i), t);
        st.add_known_id("id-" + std::to_string(i), t);
    }
    st.add_known_id("id-2000", t0 + 4s);  // named again later
    EXPECT_EQ(st.reflexive_targets.size(), REFLEXIVE_TARGETS_MAX);
    EXPECT_EQ(st.last_refresh.size(), LAST_REFRESH_MAX);
    EXPECT_EQ(st.node.known_ids.size(), 3000u);
    EXPECT_TRUE(st.reflexive_targets.contains(ep(0))) << "a --punch-peer address stays";
    EXPECT_FALSE(st.reflexive_targets.contains(ep(1)));
    EXPECT_TRUE(st.reflexive_targets.contains(ep(2999)));
    EXPECT_FALSE(st.last_refresh.contains(ep(0)));
    EXPECT_TRUE(st.last_refresh.contains(ep(2999)));
    for (int i = 3000; i < 5200; ++i) st.add_known_id("id-" + std::to_string(i), t0 + 3s + std::chrono::milliseconds(i));
    EXPECT_EQ(st.node.known_ids.size(), KNOWN_IDS_MAX);
    EXPECT_FALSE(st.node.known_ids.contains("id-0"));
    EXPECT_TRUE(st.node.known_ids.contains("id-2000"));

    // Ten minutes after the last writes only --punch-peer addresses remain.
    st.sweep_tables(t0 + 10s + REFLEXIVE_STALE + KNOWN_ID_STALE);
    EXPECT_EQ(st.reflexive_targets.size(), 1u);
    EXPECT_TRUE(st.reflexive_targets.contains(ep(0)));
    EXPECT_EQ(st.last_refresh.size(), 0u);
    EXPECT_EQ(st.node.known_ids.size(), 0u);
}

// ACKs count only from the flow's guest: one from another address leaves the DATA outstanding.
TEST_F(Listener, AckFromAnotherAddressLeavesDataOutstanding) {
    EchoTarget target;
    target.start();
    RawPeer guest(host_address()), stranger(host_address());
    Key32 key{};
    key[0] = 7;
    host->store_session_key(guest.address(), key);
    guest.send(encode_transport(Type::UDP_SYN, 51, 0, seal(key, as_bytes(target.target()))));
    ASSERT_TRUE(guest.receive_type(Type::SYN_ACK));
    guest.send(encode_transport(Type::DATA, 51, 0, seal(key, as_bytes("echo"))));
    auto data = guest.receive_type(Type::DATA);
    ASSERT_TRUE(data);
    auto msg = parse_transport(*data);
    ASSERT_TRUE(msg);
    // The host tracks its DATA just after sending it.
    ASSERT_TRUE(eventually([&] { return host->send_queue.outstanding(51) != 0; }));
    ASSERT_EQ(host->send_queue.outstanding(51), 1u);
    stranger.send(encode_transport(Type::ACK, 51, msg->b));
    stranger.barrier();
    EXPECT_EQ(host->send_queue.outstanding(51), 1u);
    guest.send(encode_transport(Type::ACK, 51, msg->b));
    guest.barrier();
    EXPECT_EQ(host->send_queue.outstanding(51), 0u);
}

// A sender of junk gets the first line of each kind as written, then a few a second, and a
// count of the rest.
TEST_F(Listener, LinesAboutUnusableDatagramsAreRateLimited) {
    RawPeer junk(host_address());
    for (int round = 0; round < 10; ++round) {  // in rounds, so the socket's buffer never overflows
        for (int i = 0; i < 50; ++i) junk.send(Bytes{0x42, 1, 2});
        junk.barrier();
    }
    const auto out = lines.out_lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "[UDP] unknown type=0x42 3 bytes from " + junk.address());
    EXPECT_LT(out.size(), 100u);
}

TEST(DropLines, FirstLinesThenAFewASecondThenACount) {
    LineCapture lines;
    DropLines d;
    const auto t0 = Clock::now();
    int allowed = 0;
    for (int i = 0; i < 100; ++i) allowed += d.allow(DropKind::unknown_type, t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(allowed, DropLines::LINES_PER_SECOND);
    // Another kind has its own allowance; a new second brings a new one.
    EXPECT_TRUE(d.allow(DropKind::syn_no_key, t0));
    EXPECT_TRUE(d.allow(DropKind::unknown_type, t0 + 1s));
    EXPECT_TRUE(lines.out_lines().empty());
    d.flush(t0 + 5s);
    EXPECT_TRUE(lines.out_lines().empty()) << "counts are told at most every 10 s";
    d.flush(t0 + 11s);
    EXPECT_EQ(lines.out_lines(), std::vector<std::string>{"[UDP] unknown type: 95 more lines suppressed"});
    d.flush(t0 + 30s);
    EXPECT_EQ(lines.out_lines().size(), 1u);
}

// A raw guest on one flow: the host writes the guest's bytes to the target in sequence order,
// whatever the arrival order, once each, and only from the flow's own address.
TEST_F(Listener, FlowDataReachesTheTargetInSequenceOnce) {
    EchoTarget target;
    target.start();
    RawPeer guest(host_address());
    Key32 key{};
    key.fill(3);
    host->store_session_key(guest.address(), key);
    const std::uint32_t flow = 4242;
    const Bytes syn = encode_transport(Type::UDP_SYN, flow, 0, seal(key, as_bytes(target.target())));
    guest.send(syn);
    auto syn_ack = guest.receive_type(Type::SYN_ACK);
    ASSERT_TRUE(syn_ack);
    EXPECT_EQ(*syn_ack, encode_transport(Type::SYN_ACK, flow, 0));
    // A repeated UDP-SYN for the connected flow is answered again and opens nothing new.
    guest.send(syn);
    ASSERT_TRUE(guest.receive_type(Type::SYN_ACK));

    auto data = [&](std::uint32_t seq, std::string_view text) {
        return encode_transport(Type::DATA, flow, seq, seal(key, as_bytes(text)));
    };
    // Arrival order 2, 1, 1 (duplicate), 0: the first datagram of the flow came last.
    // The echo's first DATA may come before the ACK of the last datagram: it is kept for below.
    std::vector<std::uint32_t> acks;
    std::deque<Bytes> early_data;
    for (auto [seq, text] : std::vector<std::pair<std::uint32_t, std::string>>{{2, "C"}, {1, "B"}, {1, "B"}, {0, "A"}}) {
        guest.send(data(seq, text));
        auto ack = guest.receive_type(Type::ACK, 2000ms, &early_data);
        ASSERT_TRUE(ack);
        acks.push_back(parse_transport(*ack)->b);
    }
    EXPECT_EQ(acks, (std::vector<std::uint32_t>{2, 1, 1, 0}));

    // The echo comes back as the host's own DATA, numbered from 0.
    std::string echoed;
    std::uint32_t expect_seq = 0;
    while (echoed.size() < 3) {
        std::optional<Bytes> d;
        while (!d && !early_data.empty()) {
            const auto& e = early_data.front();
            if (!e.empty() && e[0] == static_cast<std::uint8_t>(Type::DATA)) d = std::move(early_data.front());
            early_data.pop_front();
        }
        if (!d) d = guest.receive_type(Type::DATA);
        ASSERT_TRUE(d) << "echo so far: " << echoed;
        auto m = parse_transport(*d);
        EXPECT_EQ(m->b, expect_seq++);
        auto plain = open(key, m->payload);
        ASSERT_TRUE(plain);
        echoed.append(plain->begin(), plain->end());
        guest.send(encode_transport(Type::ACK, flow, m->b));
    }
    EXPECT_EQ(echoed, "ABC");
    EXPECT_EQ(target.accepted(), 1);

    // DATA for the flow from another port of the same machine: dropped, not acknowledged (nothing
    // comes back before the stranger's PONG).
    RawPeer stranger(host_address());
    stranger.send(data(3, "X"));
    EXPECT_EQ(stranger.barrier().size(), 0u);

    // A clean CLOSE ends the target's input; the target closes and the host closes the flow.
    guest.send(encode_transport(Type::CLOSE, flow, 3));
    auto close_ack = guest.receive_type(Type::ACK);
    ASSERT_TRUE(close_ack);
    EXPECT_EQ(*close_ack, encode_transport(Type::ACK, flow, 3));
    // The host's own CLOSE names the number of DATA it sent (3: no extra echo, and "X" never
    // reached the target); it is resent until acknowledged. No new DATA comes before it.
    std::optional<Bytes> close;
    while (auto d = guest.receive()) {
        if ((*d)[0] == static_cast<std::uint8_t>(Type::CLOSE)) {
            close = std::move(d);
            break;
        }
        if (auto m = parse_transport(*d); m && m->type == static_cast<std::uint8_t>(Type::DATA)) {
            EXPECT_LT(m->b, expect_seq) << "extra DATA";
        }
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, encode_transport(Type::CLOSE, flow, expect_seq));
    guest.send(encode_transport(Type::ACK, flow, expect_seq));
    ASSERT_TRUE(target.wait_endings(1, 5s));
    EXPECT_FALSE(target.endings()[0]);
    EXPECT_TRUE(eventually([&] { return host->flows.size() == 0 && host->send_queue.size() == 0; }));
    EXPECT_EQ(host->flows.size(), 0u);
    EXPECT_EQ(host->send_queue.size(), 0u);
}

TEST_F(Listener, UnreachableTargetIsLoggedAndFreesTheFlowId) {
    RawPeer guest(host_address());
    const Key32 key{7};
    host->store_session_key(guest.address(), key);
    const std::uint16_t closed_port = free_tcp_port();
    const std::string target = "127.0.0.1:" + std::to_string(closed_port);
    guest.send(encode_transport(Type::UDP_SYN, 9, 0, seal(key, as_bytes(target))));
    ASSERT_TRUE(lines.wait_for("[UDP-SYN] connect " + target + " failed: ", 5s));
    EXPECT_TRUE(eventually([&] { return host->flows.size() == 0; }));
    // The flow is gone, so a SYN-ACK would have been sent by now: none came before the PONG.
    for (const auto& d : guest.barrier()) EXPECT_NE(d[0], static_cast<std::uint8_t>(Type::SYN_ACK));
    EXPECT_TRUE(lines.has_line("[UDP-SYN] flow=9 -> " + target + " (peer " + guest.address() + ")"));

    guest.send(encode_transport(Type::UDP_SYN, 10, 0, seal(Key32{8}, as_bytes(target))));
    ASSERT_TRUE(lines.wait_for("[UDP-SYN] target decrypt failed from " + guest.address(), 2s));
}

}  // namespace
}  // namespace vyr::test

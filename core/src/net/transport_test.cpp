// The guest transport against a scripted host: a plain UDP socket on loopback that the test drives.
#include "net/transport.h"

#include "wire/protocol.h"
#include "testing/test_support.h"
#include "testing/udp_peer.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

using namespace std::chrono_literals;

const std::string GUEST_ID = "22222222-2222-4222-8222-222222222222";

template <typename T>
T await_on(Runtime& rt, awaitable<T> task) {
    return spawn_future(rt.executor(), std::move(task)).get();
}

// open_flow as a future (its result is not default-constructible, so it travels in an optional).
std::future<std::optional<Result<OpenedFlow>>> open_async(Runtime& rt, Transport& t, std::string target) {
    return asio::co_spawn(
        new_strand(rt.executor()),
        [&t, target]() -> awaitable<std::optional<Result<OpenedFlow>>> { co_return co_await open_flow(t, target); },
        asio::use_future);
}

class ScriptedHost : public ::testing::Test {
protected:
    Runtime rt{2};
    std::shared_ptr<NodeSocket> guest;
    std::shared_ptr<Transport> t;
    Key32 key{};
    test::UdpPeer host;  // the scripted host, driven from the test's thread
    udp::endpoint guest_ep;

    void SetUp() override {
        rt.start();
        key.fill(0x42);
        auto g = bind_node_socket(rt.executor(), "127.0.0.1", 0, GUEST_ID, std::nullopt);
        ASSERT_TRUE(g);
        guest = *g;
        guest_ep = guest->socket.local_endpoint();
        start();
    }
    virtual void start() { t = transport_start(guest, host.endpoint(), key); }
    void TearDown() override { rt.stop(); }

    void send(ByteView d) { host.socket.send_to(asio::buffer(d.data(), d.size()), guest_ep); }
    // The next datagram to the host within `wait`: a receive on the host's own context, run for
    // at most that long and then cancelled (a datagram that came meanwhile is still taken).
    std::optional<TransportMsg> receive(std::chrono::milliseconds wait, Bytes& storage) {
        storage.resize(65535);
        std::optional<std::size_t> got;
        udp::endpoint from;
        host.socket.async_receive_from(asio::buffer(storage), from, [&](asio::error_code ec, std::size_t n) {
            if (!ec) got = n;
        });
        host.io.restart();
        if (host.io.run_for(wait) == 0) {
            host.socket.cancel();
            host.io.restart();
            host.io.run();
        }
        if (!got) return std::nullopt;
        storage.resize(*got);
        return parse_transport(storage);
    }
    // Next datagram of a type (others are skipped), its payload copied out.
    struct Msg { std::uint32_t a = 0, b = 0; Bytes payload; };
    // With no wait, only what has arrived already.
    std::optional<Msg> expect(Type type, std::chrono::milliseconds wait = 2000ms) {
        const auto until = Clock::now() + wait;
        Bytes storage;
        for (;;) {
            const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 0ms);
            auto m = receive(left, storage);
            if (m && m->type == static_cast<std::uint8_t>(type)) return Msg{m->a, m->b, Bytes(m->payload.begin(), m->payload.end())};
            if (!m && left == 0ms) return std::nullopt;
        }
    }

    Bytes data(std::uint32_t flow, std::uint32_t seq, std::string_view text) {
        return encode_transport(Type::DATA, flow, seq, seal(key, as_bytes(text)));
    }

    // Opens a flow, answering its first UDP-SYN.
    OpenedFlow open(const std::string& target = "example.org:80") {
        auto fut = open_async(rt, *t, target);
        auto syn = expect(Type::UDP_SYN);
        EXPECT_TRUE(syn);
        auto plain = vyr::open(key, syn->payload);
        EXPECT_TRUE(plain);
        EXPECT_EQ(std::string(plain->begin(), plain->end()), target);
        send(encode_transport(Type::SYN_ACK, syn->a, 0));
        auto r = *fut.get();
        EXPECT_TRUE(r);
        EXPECT_EQ(r->id, syn->a);
        return std::move(*r);
    }

    // The next message on a flow's channel: a chunk, or how it ended.
    std::pair<asio::error_code, std::string> next(OpenedFlow& f) {
        auto [ec, b] = await_on(rt, f.rx->async_receive(use_nothrow));
        return {ec, std::string(b.begin(), b.end())};
    }
};

// The SYN deadline and resend interval (5 s and 500 ms in the node) are cut to 1 s and 100 ms.
TEST_F(ScriptedHost, OpeningAgainstASilentHostTimesOutAndLeavesNothing) {
    t->syn_timeout = 1s;
    t->syn_resend = 100ms;
    auto fut = open_async(rt, *t, "10.1.2.3:8080");
    auto r = *fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "udp-syn timeout for 10.1.2.3:8080");
    // Every SYN was sent before the attempt ended, and loopback delivers on send: the socket
    // holds them all now. One flow, resent, at most once per interval.
    std::vector<std::uint32_t> flows;
    while (auto m = expect(Type::UDP_SYN, 0ms)) flows.push_back(m->a);
    ASSERT_GE(flows.size(), 2u);
    EXPECT_LE(flows.size(), 11u);
    const std::uint32_t flow = flows.front();
    for (auto f : flows) EXPECT_EQ(f, flow);
    EXPECT_EQ(t->flows.size(), 0u);
    EXPECT_EQ(t->syn_waiters.size(), 0u);
    // A late SYN-ACK (the host connected after all) opens nothing and is answered with an abort,
    // so that the host ends the flow; so is DATA of that flow, after its ACK.
    send(encode_transport(Type::SYN_ACK, flow, 0));
    auto close = expect(Type::CLOSE);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->a, flow);
    EXPECT_EQ(close->b, CLOSE_ABORT);
    EXPECT_EQ(t->flows.size(), 0u);
    send(data(flow, 0, "late"));
    auto ack = expect(Type::ACK);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->a, flow);
    close = expect(Type::CLOSE);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->b, CLOSE_ABORT);
    EXPECT_EQ(t->flows.size(), 0u);
}

// The UDP-SYN goes again after the designed 500 ms to a host that follows the plain protocol, and
// to one of this version while no round trip is known; once one is, after three of them, 30 ms at
// the least.
TEST_F(ScriptedHost, UdpSynComesAgainSoonerOnlyToAHostOfThisVersionWithAKnownRoundTrip) {
    EXPECT_EQ(syn_resend_after(*t), Clock::duration(SYN_RESEND)) << "plain host";
    t->peer_window = RECEIVE_WINDOW;
    EXPECT_EQ(syn_resend_after(*t), Clock::duration(SYN_RESEND)) << "no round trip yet";
    t->send_queue.track(1, 0, Bytes(9, 0x02), host.endpoint());
    t->send_queue.acknowledge(1, 0, host.endpoint());  // a round trip of next to nothing
    ASSERT_GT(t->send_queue.smoothed_rtt_us(), 0u);
    EXPECT_EQ(syn_resend_after(*t), Clock::duration(SYN_RESEND_MIN));
    t->syn_resend = 20ms;
    EXPECT_EQ(syn_resend_after(*t), Clock::duration(20ms)) << "never later than the plain interval";
    t->peer_window = 0;
}

TEST_F(ScriptedHost, UpstreamIsCutIntoNumberedChunks) {
    auto f = open();
    const Bytes payload(3000, 0x61);
    auto st = await_on(rt, send_on_flow(*t, f.id, payload));
    ASSERT_TRUE(st);
    std::vector<std::size_t> sizes;
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        auto m = expect(Type::DATA);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->a, f.id);
        EXPECT_EQ(m->b, seq);
        auto plain = vyr::open(key, m->payload);
        ASSERT_TRUE(plain);
        sizes.push_back(plain->size());
        send(encode_transport(Type::ACK, f.id, seq));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1200, 1200, 600}));
    EXPECT_TRUE(test::eventually([&] { return t->send_queue.outstanding(f.id) == 0; }));
}

// Downstream: in sequence from 0 whatever the arrival order, duplicates acknowledged but handed on
// once, payloads too far ahead not acknowledged, and a clean CLOSE after everything.
TEST_F(ScriptedHost, DownstreamIsDeliveredInOrderOnceThenEnds) {
    auto f = open();
    // The guest answers datagrams in the order they come: an ACK of "far" would come before the
    // ACK of the next one, so the ACKs of everything else, in order, show that it got none.
    std::vector<std::uint32_t> acks;
    for (auto [seq, text] : std::vector<std::pair<std::uint32_t, std::string>>{
             {1, "B"}, {200, "far"}, {0, "A"}, {0, "A"}, {2, "C"}}) {
        send(data(f.id, seq, text));
        if (seq == 200) continue;
        auto ack = expect(Type::ACK);
        ASSERT_TRUE(ack) << seq;
        acks.push_back(ack->b);
    }
    EXPECT_EQ(acks, (std::vector<std::uint32_t>{1, 0, 0, 2}));
    send(encode_transport(Type::CLOSE, f.id, 0));
    std::string got;
    for (;;) {
        auto [ec, chunk] = next(f);
        if (ec) {
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
            break;
        }
        got += chunk;
    }
    EXPECT_EQ(got, "ABC");
    // Our direction is still open after the host's CLOSE: close it.
    await_on(rt, close_flow(*t, f.id));
    auto close = expect(Type::CLOSE);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->a, f.id);
    EXPECT_EQ(close->b, 0u);
    EXPECT_EQ(t->flows.size(), 0u);
}

// A host of this version that takes acknowledgement lists with floors (and so the notes), and a
// guest whose flows' inboxes hold 100 chunks together.
class NotingHost : public ScriptedHost {
protected:
    void start() override {
        guest->flow_peers.insert_or_assign(endpoint_text(host.endpoint()), RECEIVE_WINDOW);
        guest->ack_list_peers.insert_or_assign(endpoint_text(host.endpoint()), true);
        t = transport_start(guest, host.endpoint(), key, true, 100);
    }
};

// The reader stops: the guest keeps the host's DATA until its inbox is full, then refuses it and
// says so (an ACK_FLOOR without numbers), and the host holds its resends. When the reader has
// read on, the guest says at once that it has room again (the same floor, and the number below
// it) rather than leave the host to its next probe; then the refused DATA is taken.
TEST_F(NotingHost, AReaderThatReadsOnAfterANoteIsSaidToHaveRoomAgainAtOnce) {
    auto list_in = [](const Msg& m) {
        auto list = parse_ack_list(TransportMsg{static_cast<std::uint8_t>(Type::ACK_FLOOR), m.a, m.b, m.payload});
        EXPECT_TRUE(list);
        return list.value_or(AckList{});
    };
    auto f = open();
    std::optional<std::uint32_t> floor;
    std::uint32_t seq = 0;
    for (; seq < 1000 && !floor; ++seq) {
        send(data(f.id, seq, "x"));
        auto list = expect(Type::ACK_FLOOR);
        ASSERT_TRUE(list) << seq;
        if (list->b == 0) floor = list_in(*list).floor;
    }
    ASSERT_TRUE(floor) << "the inbox never filled";
    EXPECT_EQ(*floor, seq - 1) << "everything before the refused one was taken";
    EXPECT_FALSE(expect(Type::ACK_FLOOR, 0ms)) << "nothing more while the reader does not read";

    for (std::uint32_t i = 0; i < *floor; ++i) {
        auto [ec, chunk] = next(f);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(chunk, "x");
        f.written(Bytes(chunk.begin(), chunk.end()));
    }
    auto room = expect(Type::ACK_FLOOR);
    ASSERT_TRUE(room) << "the guest said nothing when its reader read on";
    const auto said = list_in(*room);
    EXPECT_EQ(said.floor, floor);
    ASSERT_EQ(said.count, 1u);
    EXPECT_EQ(said.seqs[0], *floor - 1);
    EXPECT_FALSE(expect(Type::ACK_FLOOR, 0ms)) << "said once";

    send(data(f.id, *floor, "y"));
    auto ack = expect(Type::ACK_FLOOR);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->b, 1u) << "the refused DATA is taken now";
    auto [ec, chunk] = next(f);
    ASSERT_FALSE(ec);
    EXPECT_EQ(chunk, "y");
}

// Both directions end cleanly before the reader has taken the host's last chunks: the chunks
// and the clean end still reach it.
TEST_F(ScriptedHost, CleanEndOfBothDirectionsKeepsChunksNotYetRead) {
    auto f = open();
    send(data(f.id, 0, "A"));
    send(data(f.id, 1, "B"));
    send(encode_transport(Type::CLOSE, f.id, 2));
    for (std::uint32_t seq : {0u, 1u, 2u}) {
        auto ack = expect(Type::ACK);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->b, seq);
    }
    // The local side has nothing to send: its upstream ends at once with a clean CLOSE.
    asio::ip::tcp::acceptor acc(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket app(rt.executor());
    app.connect(acc.local_endpoint());
    app.shutdown(asio::socket_base::shutdown_send);
    auto local = acc.accept();
    const auto id = f.id;
    await_on(rt, [](Transport& tr, std::uint32_t flow, asio::ip::tcp::socket s) -> awaitable<void> {
        co_await pump_flow(tr, flow, s);
    }(*t, id, std::move(local)));
    auto close = expect(Type::CLOSE);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->b, 0u);
    EXPECT_EQ(t->flows.size(), 0u);

    std::string got;
    asio::error_code end;
    for (;;) {
        auto [ec, chunk] = next(f);
        if (ec) {
            end = ec;
            break;
        }
        got += chunk;
    }
    EXPECT_EQ(got, "AB");
    EXPECT_EQ(end, asio::error::eof) << end.message();
}

TEST_F(ScriptedHost, CloseThatLeavesAGapOrAbortsBreaksTheFlow) {
    struct Case { const char* name; bool gap; std::uint32_t close_b; };
    for (const auto& c : {Case{"clean CLOSE with a gap", true, 0}, Case{"abort CLOSE", false, CLOSE_ABORT}}) {
        auto f = open();
        send(data(f.id, 0, "A"));
        ASSERT_TRUE(expect(Type::ACK));
        if (c.gap) {
            send(data(f.id, 2, "C"));  // 1 never comes
            ASSERT_TRUE(expect(Type::ACK));
        }
        send(encode_transport(Type::CLOSE, f.id, c.close_b));
        // Whatever was delivered before the break is a prefix; the end is not a clean one.
        std::string got;
        asio::error_code end;
        for (;;) {
            auto [ec, chunk] = next(f);
            if (ec) {
                end = ec;
                break;
            }
            got += chunk;
        }
        EXPECT_TRUE(got == "" || got == "A") << c.name << ": " << got;
        EXPECT_NE(end, asio::error::eof) << c.name << ": a broken flow must not look like a clean end";
        EXPECT_FALSE(await_on(rt, send_on_flow(*t, f.id, as_bytes("x")))) << c.name;
        EXPECT_EQ(t->flows.size(), 0u) << c.name;
    }
}

// DATA the host never acknowledges is sent 7 times; then the guest gives the flow up on both
// sides: an abort CLOSE to the host, a broken end downstream, and no more sending.
TEST_F(ScriptedHost, UnacknowledgedDataBreaksTheFlow) {
    auto f = open();
    ASSERT_TRUE(await_on(rt, send_on_flow(*t, f.id, as_bytes("lost"))));
    int sends = 0;
    std::optional<Msg> close;
    Bytes storage;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until && !close) {
        auto m = receive(500ms, storage);
        if (!m) continue;
        if (m->type == static_cast<std::uint8_t>(Type::DATA)) ++sends;
        if (m->type == static_cast<std::uint8_t>(Type::CLOSE)) close = Msg{m->a, m->b, {}};
    }
    EXPECT_EQ(sends, 7);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->a, f.id);
    EXPECT_EQ(close->b, CLOSE_ABORT);
    auto [ec, chunk] = next(f);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, asio::error::eof);
    auto again = await_on(rt, send_on_flow(*t, f.id, as_bytes("more")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), fmt::format("flow {} is closed", f.id));
}

}  // namespace
}  // namespace vyr

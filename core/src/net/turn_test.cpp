#include "net/turn.h"
#include "testing/coturn.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vyr {
namespace {

using namespace std::chrono_literals;

template <typename T>
T run_task(Runtime& rt, awaitable<T> task) {
    std::optional<T> out;
    rt.block_on([](std::optional<T>& out, awaitable<T> t) -> awaitable<void> {
        out.emplace(co_await std::move(t));
    }(out, std::move(task)));
    return std::move(*out);
}

Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(TurnUrl, ReadsUserPasswordHostAndPortAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
        std::string user, password, host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"turn://u:p@turn.example:3479", true, "u", "p", "turn.example", 3479},
        {"turn://u:p@198.51.100.1", true, "u", "p", "198.51.100.1", 3478},
        {"turn://u:p@[2001:db8::1]:5349", true, "u", "p", "2001:db8::1", 5349},
        {"turn://u:p%40ss%3Aword@h:1", true, "u", "p@ss:word", "h", 1},
        {"turn://u:a@b@h:1", true, "u", "a@b", "h", 1},  // the last "@" ends the credentials
        {"turn://u:p@h:1/", true, "u", "p", "h", 1},
        {"turns://u:p@h:1", false, "", "", "", 0},
        {"turn://h:1", false, "", "", "", 0},
        {"turn://u@h:1", false, "", "", "", 0},      // no password
        {"turn://:p@h:1", false, "", "", "", 0},     // no user
        {"turn://u:@h:1", false, "", "", "", 0},
        {"turn://u:p@:1", false, "", "", "", 0},
        {"turn://u:p@h:0", false, "", "", "", 0},
        {"turn://u:p@h:65536", false, "", "", "", 0},
        {"turn://u:p@h:", false, "", "", "", 0},
        {"turn://u:p@h:x1", false, "", "", "", 0},
        {"turn://u:p%4@h:1", false, "", "", "", 0},  // broken escape
        {"turn://u:p@2001:db8::1", false, "", "", "", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_turn_url(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(), "relay must be turn://USER:PASS@HOST:PORT") << c.text;
            continue;
        }
        EXPECT_EQ(r->user, c.user) << c.text;
        EXPECT_EQ(r->password, c.password) << c.text;
        EXPECT_EQ(r->host, c.host) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
    }
    EXPECT_EQ(parse_turn_url("turn://u:p@h:9")->server_text(), "h:9");
    EXPECT_EQ(parse_turn_url("turn://u:p@[::1]:9")->server_text(), "[::1]:9");
}

// Known answers: the XOR-MAPPED-ADDRESS of the sample IPv4 response of RFC 5769 (192.0.2.1:32853
// under its transaction id), and MD5("vyrlab:vyr.lab:s3cret") from md5sum.
TEST(TurnCodec, AddressAndKeyMatchKnownAnswers) {
    const turn::TxId tx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    const udp::endpoint ep(asio::ip::make_address_v4("192.0.2.1"), 32853);
    const Bytes known = bytes({0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43});
    EXPECT_EQ(turn::xor_address(ep, tx), known);
    EXPECT_EQ(turn::parse_xor_address(known, tx), ep);
    const udp::endpoint v6(asio::ip::make_address_v6("2001:db8:1234:5678:11:2233:4455:6677"), 32853);
    EXPECT_EQ(turn::parse_xor_address(turn::xor_address(v6, tx), tx), v6);
    EXPECT_FALSE(turn::parse_xor_address(bytes({0, 1, 0, 0, 0, 0, 0}), tx).has_value());
    EXPECT_FALSE(turn::parse_xor_address(bytes({0, 3, 0, 0, 0, 0, 0, 0}), tx).has_value());

    const auto key = turn::long_term_key("vyrlab", "vyr.lab", "s3cret");
    EXPECT_EQ(to_hex(ByteView(key.data(), key.size())), "0c0b6813f3be56ab6a9688b3201fc5bf");
}

TEST(TurnCodec, IntegrityHoldsOnlyForTheRightKeyAndUntouchedBytes) {
    turn::Message m;
    m.method = turn::ALLOCATE;
    m.tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.add(turn::ATTR_USERNAME, std::string_view("abc"));  // padded to 4
    const auto key = turn::long_term_key("abc", "r", "p");
    const Bytes wire = turn::encode(m, key);
    ASSERT_EQ(wire.size(), 20u + 8 + 24);
    EXPECT_EQ(wire[3], 32);  // the length counts the integrity attribute

    auto parsed = turn::parse(wire);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->method, turn::ALLOCATE);
    EXPECT_EQ(parsed->cls, turn::Class::request);
    EXPECT_EQ(parsed->tx, m.tx);
    ASSERT_NE(parsed->find(turn::ATTR_USERNAME), nullptr);
    EXPECT_EQ(parsed->find(turn::ATTR_USERNAME)->value, bytes({'a', 'b', 'c'}));

    EXPECT_TRUE(turn::integrity_ok(wire, key));
    EXPECT_FALSE(turn::integrity_ok(wire, turn::long_term_key("abc", "r", "q")));
    Bytes tampered = wire;
    tampered[25] ^= 1;
    EXPECT_FALSE(turn::integrity_ok(tampered, key));
    EXPECT_FALSE(turn::integrity_ok(turn::encode(m), key));  // none at all
}

TEST(TurnCodec, MalformedMessagesAreRefused) {
    turn::Message m;
    m.method = turn::SEND;
    m.cls = turn::Class::indication;
    m.add(turn::ATTR_DATA, std::string_view("hello"));
    const Bytes good = turn::encode(m);
    ASSERT_TRUE(turn::parse(good).has_value());

    std::vector<std::pair<const char*, Bytes>> cases;
    cases.emplace_back("short", Bytes(good.begin(), good.begin() + 19));
    Bytes cookie = good;
    cookie[4] = 0;
    cases.emplace_back("magic cookie", cookie);
    Bytes longer = good;
    longer[3] += 4;
    cases.emplace_back("length past the datagram", longer);
    Bytes odd = good;
    odd[3] += 1;
    cases.emplace_back("length not a multiple of 4", odd);
    Bytes overrun = good;
    overrun[23] = 0xff;  // the attribute claims more than the message holds
    cases.emplace_back("attribute past the message", overrun);
    Bytes channel = good;
    channel[0] = 0x40;  // ChannelData, not a STUN message
    cases.emplace_back("first bits", channel);
    for (const auto& [what, d] : cases) EXPECT_FALSE(turn::parse(d).has_value()) << what;
}

// --- against a real TURN server --------------------------------------------------------------

using test::Coturn;
using test::have_coturn;

TEST(TurnRelay, CarriesDatagramsBothWaysBetweenTheNodeSocketAndAPermittedPeer) {
    if (!have_coturn()) GTEST_SKIP() << "coturn is not installed";
    Coturn server;
    Runtime rt(2);
    auto ex = rt.executor();
    udp::socket node(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket peer(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));

    std::optional<std::string> failure;
    Bytes at_node, at_peer;
    udp::endpoint node_from, peer_from, stand_in, relayed;
    std::optional<udp::endpoint> stands_for;
    rt.block_on([&]() -> awaitable<void> {
        auto opened = co_await TurnRelay::open(server.url(server.password), node.local_endpoint().port());
        if (!opened) {
            failure = fmt::format("{:#}", opened.error());
            co_return;
        }
        auto relay = *opened;
        relayed = relay->relayed();
        if (auto p = co_await relay->permit(asio::ip::address_v4::loopback()); !p) {
            failure = fmt::format("{:#}", p.error());
            co_return;
        }
        // The peer writes to the relayed address: the node socket hears it from a stand-in.
        co_await peer.async_send_to(asio::buffer(std::string_view("ping")), relayed, use_nothrow);
        Bytes buf(100);
        auto got = co_await with_timeout(node.async_receive_from(asio::buffer(buf), node_from, use_nothrow), 5s);
        if (got && !std::get<0>(*got)) at_node.assign(buf.begin(), buf.begin() + std::get<1>(*got));
        stand_in = node_from;
        stands_for = relay->peer_of(node_from);
        // Answering the stand-in reaches the peer from the relayed address.
        co_await node.async_send_to(asio::buffer(std::string_view("pong")), node_from, use_nothrow);
        auto back = co_await with_timeout(peer.async_receive_from(asio::buffer(buf), peer_from, use_nothrow), 5s);
        if (back && !std::get<0>(*back)) at_peer.assign(buf.begin(), buf.begin() + std::get<1>(*back));
        relay->stop();
    }());
    ASSERT_FALSE(failure.has_value()) << *failure << "\n" << server.child->text();
    EXPECT_EQ(at_node, bytes({'p', 'i', 'n', 'g'}));
    EXPECT_TRUE(stand_in.address().is_loopback());
    EXPECT_EQ(stands_for, peer.local_endpoint());
    EXPECT_EQ(at_peer, bytes({'p', 'o', 'n', 'g'}));
    EXPECT_EQ(peer_from, relayed);
}

TEST(TurnRelay, AWrongPasswordIsRefusedAndTheErrorNeverShowsIt) {
    if (!have_coturn()) GTEST_SKIP() << "coturn is not installed";
    Coturn server;
    Runtime rt(2);
    auto r = run_task(rt, TurnRelay::open(server.url("not-" + server.password), 40000));
    ASSERT_FALSE(r.ok());
    const auto text = fmt::format("{:#}", r.error());
    EXPECT_NE(text.find(fmt::format("TURN allocate on 127.0.0.1:{}: 401", server.port)), std::string::npos) << text;
    EXPECT_EQ(text.find(server.password), std::string::npos) << text;

    // Nothing answers at all: the allocation gives up with its own error.
    auto silent = test::free_udp_port();
    Runtime rt2(2);
    auto r2 = run_task(rt2, TurnRelay::open(TurnUrl{"vyr", "x", "127.0.0.1", silent}, 40000));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(fmt::format("{:#}", r2.error()), fmt::format("TURN allocate on 127.0.0.1:{}: no answer", silent));
}

}  // namespace
}  // namespace vyr

// The connecting side's HELLO exchange against real exits on loopback TCP.
#include "wire/frame.h"
#include "wire/protocol.h"
#include "base/runtime.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr {
namespace {

using asio::ip::tcp;

const std::string CLIENT_ID = "11111111-2222-3333-4444-555555555555";
const std::string EXIT_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string SECRET = "mavo";

// How the exit behaves once it has read the client's HELLO.
enum class Exit {
    answers,        // a PING first (to be discarded), then its HELLO and a DATA frame in one write
    silent,         // reads and keeps the connection open, never answers
    closes,         // closes the connection
    other_secret,   // answers with a HELLO whose MAC was made with another secret
    bad_separator,  // answers with a malformed HELLO
};

struct ExitSide {
    std::optional<Session> session;  // what the exit derived from the client's HELLO
    std::string error;
};

// Reads one HELLO frame from the client, then behaves as told.
awaitable<void> serve_one(tcp::acceptor& acceptor, Exit behaviour, ExitSide& out) {
    auto [aec, sock] = co_await acceptor.async_accept(use_nothrow);
    if (aec) {
        out.error = aec.message();
        co_return;
    }
    KeyPair keys = generate_keypair();
    FrameDecoder decoder;
    std::vector<std::uint8_t> buf(4096);
    std::optional<Frame> hello;
    while (!hello) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) {
            out.error = "client went away before its HELLO";
            co_return;
        }
        decoder.feed(ByteView(buf.data(), n));
        hello = decoder.next();
    }
    if (hello->type != 0x0B || hello->a != 0 || hello->b != 0) {
        out.error = "first frame is not a HELLO";
        co_return;
    }
    auto session = hello_accept(hello->payload, keys, EXIT_ID, SECRET);
    if (!session) {
        out.error = session.error().chain();
        co_return;
    }
    out.session = *session;

    if (behaviour == Exit::closes) co_return;  // the socket closes here

    Bytes reply;
    if (behaviour == Exit::answers) {
        reply = encode_frame(0x05, 1, 2);
        Bytes h = hello_encode(*hello_new(EXIT_ID, keys.public_key, SECRET));
        Bytes f = encode_frame(0x0B, 0, 0, h);
        reply.insert(reply.end(), f.begin(), f.end());
        Bytes data = encode_frame(0x02, 77, 0, Bytes{'x', 'y'});
        reply.insert(reply.end(), data.begin(), data.end());
    } else if (behaviour == Exit::other_secret) {
        reply = encode_frame(0x0B, 0, 0, hello_encode(*hello_new(EXIT_ID, keys.public_key, "wrong")));
    } else if (behaviour == Exit::bad_separator) {
        Bytes h = hello_encode(*hello_new(EXIT_ID, keys.public_key, std::nullopt));
        h[36] = 0x20;
        reply = encode_frame(0x0B, 0, 0, h);
    }
    if (!reply.empty()) co_await asio::async_write(sock, asio::buffer(reply), use_nothrow);
    // Hold the connection until the client drops it.
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) co_return;
    }
}

struct ClientSide {
    std::optional<Session> session;
    Bytes leftover;
    std::optional<Error> error;
    Clock::duration took{};
};

awaitable<ClientSide> connect_to(tcp::endpoint exit, std::string own_id = CLIENT_ID,
                                 std::optional<std::string> secret = SECRET,
                                 Clock::duration deadline = HELLO_DEADLINE) {
    KeyPair own = generate_keypair();
    ClientSide out;
    const auto start = Clock::now();
    auto r = co_await hello_exchange(exit, own_id, own, secret, deadline);
    out.took = Clock::now() - start;
    if (r) {
        out.session = r->session;
        out.leftover = r->leftover;
    } else {
        out.error = r.error();
    }
    co_return out;  // the client's connection closes here, which ends the exit's task too
}

ClientSide exchange_with(Exit behaviour, ExitSide& exit_side, Clock::duration deadline = HELLO_DEADLINE) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(2);
    tcp::acceptor acceptor(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return rt.block_on(serve_one(acceptor, behaviour, exit_side) &&
                       connect_to(acceptor.local_endpoint(), CLIENT_ID, SECRET, deadline));
}

TEST(HelloExchange, BothSidesDeriveTheSameKey) {
    ExitSide exit_side;
    ClientSide c = exchange_with(Exit::answers, exit_side);
    ASSERT_FALSE(c.error) << c.error->chain();
    ASSERT_TRUE(exit_side.session) << exit_side.error;
    ASSERT_TRUE(c.session);
    EXPECT_EQ(c.session->peer_id, EXIT_ID);
    EXPECT_EQ(exit_side.session->peer_id, CLIENT_ID);
    EXPECT_EQ(c.session->key, exit_side.session->key);

    // The DATA frame sent along with the HELLO is handed back, not lost.
    FrameDecoder d;
    d.feed(c.leftover);
    auto f = d.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, 0x02);
    EXPECT_EQ(f->a, 77u);
    EXPECT_EQ(f->payload, (Bytes{'x', 'y'}));
}

TEST(HelloExchange, FailuresEndTheAttempt) {
    struct Case {
        const char* name;
        Exit behaviour;
        std::string error;
    };
    const Case cases[] = {
        {"exit closes", Exit::closes, "connection closed before HELLO"},
        {"exit's MAC made with another secret", Exit::other_secret, "bad HMAC from " + EXIT_ID},
        {"malformed HELLO", Exit::bad_separator, "hello separator is not 0x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExitSide exit_side;
        ClientSide r = exchange_with(c.behaviour, exit_side);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), c.error) << r.error->chain();
        EXPECT_TRUE(exit_side.session) << exit_side.error;  // the exit did get a valid HELLO
    }
}

// The deadline (5 s in the node) is cut short here; the exchange ends no earlier than it.
TEST(HelloExchange, SilentExitTimesOutAtTheDeadline) {
    ExitSide exit_side;
    ClientSide r = exchange_with(Exit::silent, exit_side, std::chrono::milliseconds(300));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "read timeout");
    EXPECT_GE(r.took, std::chrono::milliseconds(300));
    EXPECT_TRUE(exit_side.session) << exit_side.error;  // the exit did get the HELLO, and kept quiet
}

TEST(HelloExchange, NothingListening) {
    const std::uint16_t port = test::free_tcp_port();
    Runtime rt(1);
    auto r = rt.block_on(connect_to(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), fmt::format("tcp connect 127.0.0.1:{}", port));
    ASSERT_NE(r.error->cause(), nullptr);  // the system's reason follows
    EXPECT_FALSE(r.error->cause()->message().empty());
}

TEST(HelloExchange, OwnIdMustBe36Bytes) {
    Runtime rt(1);
    auto r = rt.block_on(connect_to(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9), "too-short"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "node id must be 36 bytes, got 9");
}

}  // namespace
}  // namespace vyr

// Sessions to TCP exits that misbehave: one that never answers the TCP connect (its SYNs are
// dropped), one that goes silent after its HELLO, one that never closes a half-closed flow.
#include "proxy/mux.h"
#include "proxy/socks5.h"
#include "testing/test_exit.h"
#include "testing/test_support.h"
#include "wire/frame.h"
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <future>

namespace vyr {
namespace {

using namespace std::chrono_literals;

const std::string NODE_ID = "22222222-3333-4444-5555-666666666666";
const std::string EXIT_ID = "eeeeeeee-1111-2222-3333-444444444444";

// A local address whose TCP connects never complete: a listener with a backlog of zero whose one
// queue place is taken, so the kernel drops every further SYN.
struct BlackholedExit {
    asio::io_context io;
    tcp::acceptor listener{io};
    tcp::socket filler{io};
    BlackholedExit() {
        listener.open(tcp::v4());
        listener.bind({asio::ip::make_address("127.0.0.1"), 0});
        listener.listen(0);
        filler.connect(listener.local_endpoint());
    }
    tcp::endpoint endpoint() const { return listener.local_endpoint(); }
};

// An exit that answers the HELLO and then only reads, recording frames: never a PONG, never a CLOSE.
struct MuteExit {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket socket{io};
    FrameDecoder decoder;

    void accept_session() {
        acceptor.accept(socket);
        const Frame hello = next_frame();
        const KeyPair keys = generate_keypair();
        auto session = hello_accept(hello.payload, keys, EXIT_ID, std::nullopt);
        ASSERT_TRUE(session.ok()) << session.error().chain();
        auto own = hello_new(EXIT_ID, keys.public_key, std::nullopt);
        ASSERT_TRUE(own.ok());
        asio::write(socket, asio::buffer(encode_frame(static_cast<std::uint8_t>(Type::HELLO), 0, 0, hello_encode(*own))));
    }
    // The next frame, or a frame of type 0 when the connection ended.
    Frame next_frame() {
        for (;;) {
            if (auto f = decoder.next()) return *f;
            std::array<std::uint8_t, 4096> buf;
            asio::error_code ec;
            std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) return Frame{};
            decoder.feed(ByteView(buf.data(), n));
        }
    }
};

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_.start(); }
    void TearDown() override { runtime_.stop(); }

    // (A future's value must have a default: the Result travels in an optional.)
    static awaitable<std::optional<Result<MuxFlow>>> opening(std::shared_ptr<Mux> mux, tcp::endpoint exit) {
        co_return co_await open_mux_flow(*mux, "example.org", 80, exit);
    }
    std::future<std::optional<Result<MuxFlow>>> open(std::shared_ptr<Mux> mux, tcp::endpoint exit) {
        return spawn_future(runtime_.executor(), opening(std::move(mux), exit));
    }
    static awaitable<std::optional<Result<tcp::acceptor>>> binding() { co_return co_await bind_proxy("127.0.0.1", 0); }

    test::LineCapture lines_;
    Runtime runtime_{2};
};

TEST_F(MuxTest, ABlackholedExitFailsAtTheConnectDeadlineWithoutHoldingUpOtherExits) {
    BlackholedExit dead;
    auto good = TestExit::start(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {EXIT_ID, std::nullopt});
    ASSERT_TRUE(good.ok());
    auto mux = std::make_shared<Mux>(runtime_.executor(), NODE_ID, std::nullopt);

    // Two connections for the dead exit wait for one establishment; one for a live exit meanwhile
    // gets its session while the first attempt is still waiting for its connect.
    auto first = open(mux, dead.endpoint());
    auto second = open(mux, dead.endpoint());
    auto live = open(mux, (*good)->endpoint());
    auto served = *live.get();
    ASSERT_TRUE(served.ok()) << served.error().chain();
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the live exit waited for the dead one";

    const std::string expected = fmt::format("tcp connect {}: timed out", address_text(dead.endpoint()));
    for (auto* f : {&first, &second}) {
        auto r = *f->get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), expected);
    }
    (*good)->stop();
}

TEST_F(MuxTest, ASilentExitIsPingedThenDroppedAndTheNextFlowOpensANewSession) {
    MuteExit mute;
    MuxTimings timings;
    timings.ping_after = 100ms;
    timings.dead_after = 400ms;
    auto mux = std::make_shared<Mux>(runtime_.executor(), NODE_ID, std::nullopt, timings);

    auto first = open(mux, mute.acceptor.local_endpoint());
    mute.accept_session();
    auto flow = *first.get();
    ASSERT_TRUE(flow.ok()) << flow.error().chain();
    EXPECT_EQ(mute.next_frame().type, static_cast<std::uint8_t>(Type::OPEN));
    // Unanswered PINGs, then the session ends: the flow's channel ends and the lines say so.
    EXPECT_EQ(mute.next_frame().type, static_cast<std::uint8_t>(Type::PING));
    auto [ec, chunk] = spawn_future(runtime_.executor(), flow->rx->async_receive(use_nothrow)).get();
    EXPECT_TRUE(ec || chunk.empty());
    EXPECT_TRUE(lines_.wait_for(fmt::format("[MUX] session to {} silent for", EXIT_ID), 5s));
    EXPECT_TRUE(lines_.wait_for(fmt::format("[MUX] session to {} closed", EXIT_ID), 5s));
    for (;;) {
        if (mute.next_frame().type == 0) break;  // our side closed the connection
    }

    // The next flow for that exit establishes a new session.
    auto again = open(mux, mute.acceptor.local_endpoint());
    mute.socket.close();
    mute.decoder = FrameDecoder{};
    mute.accept_session();
    ASSERT_TRUE(again.get()->ok());
    const auto out = lines_.out_lines();
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](auto& l) { return l.starts_with("[MUX] new session to"); }), 2);
}

TEST_F(MuxTest, AHalfClosedFlowTheExitNeverClosesEndsAfterTheQuietTime) {
    MuteExit mute;
    MuxTimings timings;
    timings.half_close_quiet = 300ms;
    auto mux = std::make_shared<Mux>(runtime_.executor(), NODE_ID, std::nullopt, timings);
    ProxySettings settings;
    settings.exit = mute.acceptor.local_endpoint();
    settings.mux = mux;
    auto acceptor = *spawn_future(runtime_.executor(), binding()).get();
    ASSERT_TRUE(acceptor.ok());
    auto listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    const auto port = listener->local_endpoint().port();
    spawn(runtime_.executor(), [](std::shared_ptr<tcp::acceptor> l, ProxySettings s) -> awaitable<void> {
        (void)co_await serve_proxy(*l, std::move(s));
    }(listener, settings));

    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(client, asio::buffer(std::string("CONNECT example.org:80 HTTP/1.1\r\n\r\n")));
    mute.accept_session();
    std::string reply(HTTP_CONNECT_REPLY.size(), '\0');
    asio::read(client, asio::buffer(reply));
    EXPECT_EQ(reply, HTTP_CONNECT_REPLY);
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(mute.next_frame().type, static_cast<std::uint8_t>(Type::OPEN));
    EXPECT_EQ(mute.next_frame().type, static_cast<std::uint8_t>(Type::CLOSE));
    // No CLOSE from the exit: the flow still ends, and the client sees the end of the stream.
    std::array<char, 16> buf;
    asio::error_code ec;
    client.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace vyr

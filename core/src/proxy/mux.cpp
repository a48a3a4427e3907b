#include "proxy/mux.h"

#include "wire/frame.h"
#include "base/output.h"
#include "wire/protocol.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>

namespace vyr {

namespace {

// Bytes read from the exit at a time by a session's reader.
constexpr std::size_t SESSION_READ_CHUNK = 16384;
// Bytes read from a client at a time; each read becomes one DATA frame.
constexpr std::size_t UPLINK_CHUNK = CHUNK;

std::uint8_t code(Type t) { return static_cast<std::uint8_t>(t); }

// Empties a flow channel without waiting, releasing a producer blocked on it.
void drain(ByteChannel& channel) {
    while (channel.try_receive([](asio::error_code, Bytes) {})) {
    }
}

awaitable<Status> write_frame(MuxSession& session, const Bytes& frame) {
    auto guard = co_await AsyncLockGuard::acquire(session.writer);
    auto [ec, n] = co_await asio::async_write(session.socket, asio::buffer(frame), use_nothrow);
    if (ec) co_return Error::from(ec).context(fmt::format("write to {}", address_text(session.exit)));
    co_return Status{};
}

// DATA: open, then hand to the flow, waiting for room in its channel.
awaitable<void> deliver_data(MuxSession& session, const Frame& frame) {
    auto plain = open(session.key, frame.payload);
    if (!plain) co_return;
    auto entry = session.flows.get(frame.a);
    if (!entry) {
        say_err("[MUX] DATA for unknown flow {}", frame.a);
        co_return;
    }
    // An empty message ends a flow; an empty DATA carries nothing to deliver.
    if (plain->empty()) co_return;
    auto [ec] = co_await entry->tx->async_send(asio::error_code{}, std::move(*plain), use_nothrow);
    if (ec) remove_mux_flow(session, frame.a);
}

// The only task that reads the session's connection.
awaitable<void> session_reader(std::shared_ptr<MuxSession> session, Bytes leftover) {
    FrameDecoder decoder;
    decoder.feed(leftover);
    std::vector<std::uint8_t> buf(SESSION_READ_CHUNK);
    for (;;) {
        while (auto frame = decoder.next()) {
            if (frame->type == code(Type::DATA)) {
                co_await deliver_data(*session, *frame);
            } else if (frame->type == code(Type::CLOSE)) {
                if (auto channel = remove_mux_flow(*session, frame->a)) co_await end_flow_channel(channel);
            }
        }
        auto [ec, n] = co_await session->socket.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        decoder.feed(ByteView(buf.data(), n));
    }

    session->closed = true;
    // Writers still holding the session now fail at once instead of filling a dead connection.
    asio::error_code ignored;
    session->socket.shutdown(tcp::socket::shutdown_both, ignored);
    for (auto& [flow_id, entry] : session->flows.snapshot()) {
        if (auto channel = remove_mux_flow(*session, flow_id)) co_await end_flow_channel(channel);
    }
    say_err("[MUX] session to {} closed", session->peer_id);
}

// Client to exit: one DATA frame per read; at the end the flow is removed and CLOSE sent.
awaitable<void> mux_uplink(tcp::socket& client, const MuxFlow& flow) {
    std::array<std::uint8_t, UPLINK_CHUNK> buf;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec || n == 0) break;
        if (!co_await send_data(*flow.session, flow.flow_id, ByteView(buf.data(), n))) break;
    }
    auto channel = remove_mux_flow(*flow.session, flow.flow_id);
    (void)co_await send_close(*flow.session, flow.flow_id);
    if (channel) co_await end_flow_channel(std::move(channel));
}

// Exit to client: write every chunk until the flow ends. After a failed write the chunks are
// still taken (and dropped) so the session's reader never waits on this flow.
awaitable<void> mux_downlink(tcp::socket& client, const MuxFlow& flow) {
    bool writing = true;
    for (;;) {
        auto [ec, chunk] = co_await flow.rx->async_receive(use_nothrow);
        if (ec || chunk.empty()) break;
        if (!writing) continue;
        auto [wec, n] = co_await asio::async_write(client, asio::buffer(chunk), use_nothrow);
        if (wec) {
            writing = false;
            // Removed here, nobody else will queue the end marker: stop now.
            if (remove_mux_flow(*flow.session, flow.flow_id)) break;
        }
    }
    drain(*flow.rx);
    asio::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

awaitable<void> AsyncMutex::lock() {
    co_await slot_.async_send(asio::error_code{}, true, use_nothrow);
}

void AsyncMutex::unlock() {
    slot_.try_receive([](asio::error_code, bool) {});
}

awaitable<AsyncLockGuard> AsyncLockGuard::acquire(AsyncMutex& m) {
    co_await m.lock();
    co_return AsyncLockGuard(&m);
}

std::string address_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Mux::Mux(const asio::any_io_executor& ex, std::string own_id, std::optional<std::string> secret)
    : ex_(ex), own_id_(std::move(own_id)), secret_(std::move(secret)), sessions_lock_(ex) {}

awaitable<Result<std::shared_ptr<MuxSession>>> Mux::session_for(const tcp::endpoint& exit) {
    // Held until the session is stored: one establishment at a time.
    auto guard = co_await AsyncLockGuard::acquire(sessions_lock_);
    if (auto it = sessions_.find(exit); it != sessions_.end() && !it->second->closed) co_return it->second;

    // The session's node endpoint: a UDP socket of its own and a fresh key pair for the HELLO.
    asio::ip::udp::socket endpoint(ex_);
    asio::error_code ec;
    endpoint.open(asio::ip::udp::v4(), ec);
    if (!ec) endpoint.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return Error::from(ec).context("bind 0.0.0.0:0");
    KeyPair keys = generate_keypair();

    auto hello = co_await hello_exchange(exit, own_id_, keys, secret_);
    if (!hello) co_return hello.take_error();

    auto session = std::make_shared<MuxSession>(std::move(hello->socket), hello->session.peer_id,
                                                hello->session.key, exit);
    spawn(ex_, session_reader(session, std::move(hello->leftover)));
    say("[MUX] new session to {} (peer {})", address_text(exit), session->peer_id);
    sessions_[exit] = session;
    co_return session;
}

awaitable<Result<MuxFlow>> open_mux_flow(Mux& mux, std::string host, std::uint16_t port,
                                         tcp::endpoint exit, std::optional<Bytes> initial) {
    auto got = co_await mux.session_for(exit);
    if (!got) co_return got.take_error();
    std::shared_ptr<MuxSession> session = std::move(*got);

    const std::uint32_t flow_id = random_u32();
    auto rx = make_channel<Bytes>(mux.ex_);
    session->flows.insert_or_assign(
        flow_id, MuxFlowEntry{rx, std::make_shared<std::atomic<std::uint32_t>>(0)});
    say("[MUX] flow {} -> {}:{} (session {})", flow_id, host, port, session->peer_id);

    const std::string target = fmt::format("{}:{}", host, port);
    Status sent = co_await write_frame(*session, encode_frame(code(Type::OPEN), flow_id, 0, as_bytes(target)));
    if (sent && initial) sent = co_await send_data(*session, flow_id, *initial);
    if (!sent) {
        remove_mux_flow(*session, flow_id);
        drain(*rx);
        co_return sent.take_error();
    }
    co_return MuxFlow{session, flow_id, rx};
}

awaitable<Status> send_data(MuxSession& session, std::uint32_t flow_id, ByteView bytes) {
    std::uint32_t seq = 0;
    session.flows.with(flow_id, [&](MuxFlowEntry& e) { seq = e.send_seq->fetch_add(1); });
    co_return co_await write_frame(session, encode_frame(code(Type::DATA), flow_id, seq, seal(session.key, bytes)));
}

awaitable<Status> send_close(MuxSession& session, std::uint32_t flow_id) {
    co_return co_await write_frame(session, encode_frame(code(Type::CLOSE), flow_id, 0));
}

std::shared_ptr<ByteChannel> remove_mux_flow(MuxSession& session, std::uint32_t flow_id) {
    auto entry = session.flows.take(flow_id);
    if (!entry) return nullptr;
    return std::move(entry->tx);
}

awaitable<void> end_flow_channel(std::shared_ptr<ByteChannel> channel) {
    co_await channel->async_send(asio::error_code{}, Bytes{}, use_nothrow);
}

awaitable<void> abandon_mux_flow(const MuxFlow& flow) {
    remove_mux_flow(*flow.session, flow.flow_id);
    drain(*flow.rx);
    (void)co_await send_close(*flow.session, flow.flow_id);
}

awaitable<void> relay_mux_flow(tcp::socket& client, MuxFlow flow) {
    using namespace asio::experimental::awaitable_operators;
    co_await (mux_uplink(client, flow) && mux_downlink(client, flow));
    // Both directions have ended; nothing reads the channel any more.
    remove_mux_flow(*flow.session, flow.flow_id);
    drain(*flow.rx);
}

}  // namespace vyr

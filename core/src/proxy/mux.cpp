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
// The exit's HELLO must arrive this long after ours; it is read in pieces of this size.
constexpr auto HELLO_WAIT = std::chrono::seconds(5);
constexpr std::size_t HELLO_READ_CHUNK = 4096;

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
    session.delivering = true;
    auto [ec] = co_await entry->tx->async_send(asio::error_code{}, std::move(*plain), use_nothrow);
    session.delivering = false;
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
        session->last_heard = Clock::now().time_since_epoch().count();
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

awaitable<void> send_ping(std::shared_ptr<MuxSession> session, std::uint32_t n) {
    (void)co_await write_frame(*session, encode_frame(code(Type::PING), n, 0));
}

// Liveness of one session: a PING when the exit has been quiet for a while (the exit answers with
// PONG, and any bytes count as an answer), and the end of a session whose exit stays silent. A
// reader waiting for room in a flow's channel is not silence: the bytes are there, a client is
// slow. The PING goes out as its own task so that a connection that no longer drains cannot hold
// up this check.
awaitable<void> session_liveness(std::shared_ptr<MuxSession> session) {
    const MuxTimings t = session->timings;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint32_t pings = 0;
    while (!session->closed) {
        timer.expires_after(t.ping_after / 2);
        co_await timer.async_wait(use_nothrow);
        if (session->closed) break;
        if (session->delivering) continue;
        const auto silent = Clock::now() - Clock::time_point(Clock::duration(session->last_heard.load()));
        if (silent >= t.dead_after) {
            say_err("[MUX] session to {} silent for {} s, closing", session->peer_id,
                    std::chrono::duration_cast<std::chrono::seconds>(silent).count());
            session->closed = true;
            // The reader's pending receive ends (cancelled: on Windows a shutdown does not end a
            // receive already waiting), and the reader ends every flow on the session.
            asio::error_code ignored;
            session->socket.shutdown(tcp::socket::shutdown_both, ignored);
            session->socket.cancel(ignored);
            break;
        }
        if (silent >= t.ping_after) spawn(timer.get_executor(), send_ping(session, ++pings));
    }
}

// What the two directions of one relayed flow know of each other (both run on the client's strand).
struct RelayState {
    explicit RelayState(const asio::any_io_executor& ex) : quiet(ex) {}
    std::uint64_t delivered = 0;  // chunks of the exit's written to the client so far
    bool down_done = false;
    asio::steady_timer quiet;  // the half-closed flow's quiet-time check; cancelled when the downlink ends
};

// Client to exit: one DATA frame per read. The client's end of stream ends this direction only:
// CLOSE goes to the exit and the flow stays for the exit's bytes until the exit's CLOSE. An exit
// that never sends it leaves the flow quiet: after `half_close_quiet` without a chunk the flow is
// ended here (its end marker queued behind whatever is still on the way). A read or send error
// ends the whole flow.
awaitable<void> mux_uplink(tcp::socket& client, const MuxFlow& flow, RelayState& state) {
    std::array<std::uint8_t, UPLINK_CHUNK> buf;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            (void)co_await send_close(*flow.session, flow.flow_id);
            while (!state.down_done) {
                const auto seen = state.delivered;
                state.quiet.expires_after(flow.session->timings.half_close_quiet);
                co_await state.quiet.async_wait(use_nothrow);
                if (state.down_done || state.delivered != seen) continue;
                if (auto channel = remove_mux_flow(*flow.session, flow.flow_id))
                    co_await end_flow_channel(std::move(channel));
                break;
            }
            co_return;
        }
        if (ec) break;
        if (!co_await send_data(*flow.session, flow.flow_id, ByteView(buf.data(), n))) break;
    }
    auto channel = remove_mux_flow(*flow.session, flow.flow_id);
    (void)co_await send_close(*flow.session, flow.flow_id);
    if (channel) co_await end_flow_channel(std::move(channel));
}

// Exit to client: write every chunk until the flow ends. After a failed write the chunks are
// still taken (and dropped) so the session's reader never waits on this flow.
awaitable<void> mux_downlink(tcp::socket& client, const MuxFlow& flow, RelayState& state) {
    bool writing = true;
    for (;;) {
        auto [ec, chunk] = co_await flow.rx->async_receive(use_nothrow);
        if (ec || chunk.empty()) break;
        ++state.delivered;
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
    state.down_done = true;
    state.quiet.cancel();
}

}  // namespace

awaitable<void> AsyncMutex::lock() {
    co_await slot_.async_send(asio::error_code{}, true, use_nothrow);
}

bool AsyncMutex::try_lock() {
    return slot_.try_send(asio::error_code{}, true);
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

// One establishment in progress: the callers for the same exit wait for its outcome. The channel
// is never written; closing it wakes every waiter, after `outcome` is set.
struct Mux::Establishing {
    explicit Establishing(const asio::any_io_executor& ex) : done(ex, 0) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
    std::optional<Result<std::shared_ptr<MuxSession>>> outcome;
};

Mux::Mux(const asio::any_io_executor& ex, std::string own_id, std::optional<std::string> secret,
         MuxTimings timings)
    : ex_(ex), own_id_(std::move(own_id)), secret_(std::move(secret)), timings_(timings) {}

awaitable<Result<std::shared_ptr<MuxSession>>> Mux::session_for(const tcp::endpoint& exit) {
    std::shared_ptr<Establishing> pending;
    bool mine = false;
    {
        std::lock_guard lock(sessions_lock_);
        if (auto it = sessions_.find(exit); it != sessions_.end() && !it->second->closed) co_return it->second;
        if (auto it = establishing_.find(exit); it != establishing_.end()) {
            pending = it->second;
        } else {
            pending = std::make_shared<Establishing>(ex_);
            establishing_[exit] = pending;
            mine = true;
        }
    }

    if (!mine) {
        (void)co_await pending->done.async_receive(use_nothrow);
        co_return *pending->outcome;
    }

    auto outcome = co_await establish(exit);
    {
        std::lock_guard lock(sessions_lock_);
        establishing_.erase(exit);
        if (outcome) sessions_[exit] = *outcome;
    }
    pending->outcome = outcome;
    pending->done.close();
    co_return outcome;
}

// TCP connect within MuxTimings::connect, then our HELLO and the exit's within 5 s.
awaitable<Result<std::shared_ptr<MuxSession>>> Mux::establish(const tcp::endpoint& exit) {
    const std::string exit_text = address_text(exit);
    // The session's node endpoint: a UDP socket of its own and a fresh key pair for the HELLO.
    asio::ip::udp::socket endpoint(ex_);
    asio::error_code ec;
    endpoint.open(asio::ip::udp::v4(), ec);
    if (!ec) endpoint.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) co_return Error::from(ec).context("bind 0.0.0.0:0");
    const KeyPair keys = generate_keypair();
    auto hello = hello_new(own_id_, keys.public_key, secret_);
    if (!hello) co_return hello.take_error();

    tcp::socket socket(ex_);
    auto connected = co_await with_timeout(socket.async_connect(exit, use_nothrow), timings_.connect);
    if (!connected) co_return Error("timed out").context(fmt::format("tcp connect {}", exit_text));
    if (auto [cec] = *connected; cec) co_return Error::from(cec).context(fmt::format("tcp connect {}", exit_text));

    const Bytes frame = encode_frame(code(Type::HELLO), 0, 0, hello_encode(*hello));
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(frame), use_nothrow);
    if (wec) co_return Error::from(wec).context(fmt::format("send HELLO to {}", exit_text));

    const auto deadline = Clock::now() + HELLO_WAIT;
    FrameDecoder decoder;
    std::vector<std::uint8_t> chunk(HELLO_READ_CHUNK);
    std::optional<Session> peer;
    while (!peer) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return make_error("no HELLO from {}", exit_text);
        auto read = co_await with_timeout(socket.async_read_some(asio::buffer(chunk), use_nothrow), left);
        if (!read) co_return Error("read timeout");
        auto [rec, n] = *read;
        if (rec == asio::error::eof || (!rec && n == 0)) co_return Error("connection closed before HELLO");
        if (rec) co_return Error("connection closed before HELLO", Error::from(rec));
        decoder.feed(ByteView(chunk.data(), n));
        while (auto f = decoder.next()) {
            if (f->type != code(Type::HELLO)) continue;  // nothing else counts yet
            auto accepted = hello_accept(f->payload, keys, own_id_, secret_);
            if (!accepted) co_return accepted.take_error();
            peer = std::move(*accepted);
            break;
        }
    }

    auto session = std::make_shared<MuxSession>(std::move(socket), peer->peer_id, peer->key, exit);
    session->timings = timings_;
    // One strand for the two tasks that use the session's socket: the liveness task ends the
    // reader's receive when the peer falls silent.
    const auto strand = new_strand(ex_);
    spawn(strand, session_reader(session, decoder.take_rest()));
    spawn(strand, session_liveness(session));
    say("[MUX] new session to {} (peer {})", exit_text, session->peer_id);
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
    RelayState state(co_await asio::this_coro::executor);
    co_await (mux_uplink(client, flow, state) && mux_downlink(client, flow, state));
    // Both directions have ended; nothing reads the channel any more.
    remove_mux_flow(*flow.session, flow.flow_id);
    drain(*flow.rx);
}

}  // namespace vyr

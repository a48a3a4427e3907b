// Exit connections: a guest's flow leaves the host as a TCP connection to its target.
//   up:   guest DATA (in order, from the listener's channel) -> target
//   down: target reads of up to a batch -> sealed DATA to the guest, tracked for retransmission
#include "host/host.h"

#include "base/output.h"
#include "base/platform_thread.h"
#include "wire/protocol.h"
#include "net/batch.h"
#include "net/resolve.h"
#include "net/transport.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace vyr {

using asio::ip::tcp;

namespace {

std::array<std::uint8_t, TRANSPORT_HEADER_LEN> header(Type type, std::uint32_t a, std::uint32_t b) {
    std::array<std::uint8_t, TRANSPORT_HEADER_LEN> h{};
    write_transport_header(h.data(), type, a, b);
    return h;
}

// Chunks a writer hands to the system in one call at most.
constexpr std::size_t WRITE_BATCH = 32;

void reset_connection(tcp::socket& s) {
    asio::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

// Removes the flow's entry only while it is still this flow's (a newer flow may own the id).
void remove_own_entry(HostState& st, const std::shared_ptr<ExitFlow>& x) {
    st.flows.erase_if_value(x->id, [&](const FlowEntry& e) { return e.exit == x; });
    st.recv_windows.erase(WindowKey{x->peer, x->id});
    x->ch->close();
}

// The target as a literal address, else host name and port resolved by the system.
awaitable<Result<tcp::socket>> connect_target(const std::string& target) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> candidates;
    if (auto literal = parse_endpoint(target)) {
        candidates.emplace_back(literal->address(), literal->port());
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) co_return make_error("invalid target {}", target);
        const std::string host = target.substr(0, colon);
        const std::string port = target.substr(colon + 1);
        unsigned value = 0;
        auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || perr != std::errc{} || end != port.data() + port.size() || value > 65535) {
            co_return make_error("invalid port in {}", target);
        }
        // Side by side with the other flows' lookups (resolve_tcp), not one after another.
        auto resolved = co_await resolve_tcp(host, port);
        if (!resolved.ec) candidates = std::move(resolved.endpoints);
    }
    if (candidates.empty()) co_return Error("could not resolve to any address");
    Error last;
    for (const auto& ep : candidates) {
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(ep, use_nothrow);
        if (!ec) {
            // The guest's bytes go to the target as they come (no Nagle delay for a request's
            // last partial segment); the writer already hands over every chunk waiting at once.
            asio::error_code nodelay;
            s.set_option(tcp::no_delay(true), nodelay);
            co_return std::move(s);
        }
        last = Error::from(ec);
    }
    co_return last;
}

// Writes the guest's chunks to the target, as many as are waiting in one write.
awaitable<void> uplink(std::shared_ptr<HostState> st, std::shared_ptr<ExitFlow> x, std::shared_ptr<tcp::socket> target) {
    std::vector<Bytes> chunks;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        x->inbox->give_back(chunks);  // written: the listener opens the next payloads into them
        const auto ec = co_await receive_some(*x->ch, chunks, WRITE_BATCH);
        if (!chunks.empty()) {
            if (co_await write_chunks(*target, chunks, buffers)) {
                break_exit(*st, x, true);
                break;
            }
        }
        if (ec == asio::error::eof) {
            asio::error_code ignored;
            target->shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
        if (ec) break;  // the flow broke or was taken over
    }
    // Nobody drains the channel any more: later payloads must not stall the listener.
    x->ch->close();
}

// What a host thread reads a target into when the target already has bytes waiting: a whole
// batch of large DATA (PACED_BATCH_MAX of them), read and sealed with no wait in between, so one
// buffer serves every flow of the thread.
struct WaitingRead {
    std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(PACED_BATCH_MAX * LARGE_CHUNK);
};

// Reads the target as far as the flow's window allows, so one read and one batched send move up
// to a window of DATA datagrams.
awaitable<void> downlink(std::shared_ptr<HostState> st, std::shared_ptr<ExitFlow> x, std::shared_ptr<tcp::socket> target) {
    auto& socket = st->node.socket();
    // Not zeroed: only what reads fill becomes resident. The same bytes hold fewer, larger DATA
    // once the path carries them (FlowCongestion::chunk).
    const std::size_t most = x->cc ? PACED_BATCH_MAX : FLOW_WINDOW;
    const std::size_t capacity = most * CHUNK;
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::vector<Bytes> batch;
    bool clean = false;
    // Reads that find bytes waiting do not block (the asynchronous reads are unaffected).
    asio::error_code nb;
    target->non_blocking(true, nb);
    for (;;) {
        co_await wait_window(st->send_queue, x->id, &x->broken);
        if (x->broken) co_return;
        const std::size_t chunk = x->cc ? x->cc->chunk() : CHUNK;
        const std::size_t room = std::clamp<std::size_t>(st->send_queue.room(x->id), 1, x->cc ? x->cc->batch() : most);
        // A flow with room for more than its own buffer holds reads what the target has waiting
        // into the thread's larger buffer, without waiting, and seals it at once: a read of a
        // whole batch of large DATA, not of the 48 small ones' worth of bytes the flow's own
        // buffer keeps (which keeps a flow's memory small). Read and seal run with no wait
        // between them, so no other flow of the thread can use the buffer meanwhile.
        std::size_t n = 0;
        const std::uint8_t* read = nullptr;
        if (!nb && room * chunk > capacity) {
            auto& big = platform::thread_object<WaitingRead>();
            asio::error_code rec;
            n = target->read_some(asio::buffer(big.bytes.get(), std::min(PACED_BATCH_MAX * LARGE_CHUNK, room * chunk)), rec);
            if (rec && rec != asio::error::would_block && rec != asio::error::try_again) {
                clean = rec == asio::error::eof;
                break;
            }
            read = big.bytes.get();
        }
        if (n == 0) {
            const std::size_t want = std::min(capacity, room * chunk);
            auto [ec, got] = co_await target->async_read_some(asio::buffer(buf.get(), want), use_nothrow);
            if (ec) {
                clean = ec == asio::error::eof;
                break;
            }
            if (x->broken) co_return;
            n = got;
            read = buf.get();
        }
        const auto count = static_cast<std::uint32_t>((n + chunk - 1) / chunk);
        const std::uint32_t first = x->next_seq.fetch_add(count);
        seal_data(x->key, x->id, first, ByteView(read, n), batch, chunk);
        // A controlled flow paces the batch as a whole: the pacer's slot moves on by its size.
        // (The read comes before the wait, so the target refills its send queue meanwhile.)
        if (x->cc) co_await x->cc->pace(count * x->cc->datagram());
        if (x->broken) co_return;
        if (auto sec = co_await send_batch(socket, batch, count, x->peer)) {
            // The sequence numbers are spent: the guest's stream cannot go on past them.
            break_exit(*st, x, true);
            co_return;
        }
        // The controller first: tracking swaps the sealed buffers for spare ones.
        if (x->cc) x->cc->sent_batch(first, std::span(batch.data(), count));
        const bool tracked = st->send_queue.track_batch(x->id, first, std::span(batch.data(), count), x->peer);
        if (!tracked) {
            // A datagram nobody resends would leave a hole the guest waits at for good.
            break_exit(*st, x, true);
            co_return;
        }
    }
    if (x->broken) co_return;
    // A reset target, or DATA the guest never acknowledged, ends the flow as broken.
    bool drained = false;
    if (clean) drained = co_await wait_drained(st->send_queue, x->id, x->broken);
    if (!drained) {
        break_exit(*st, x, true);
        co_return;
    }
    // The CLOSE names the number of DATA sent and is resent until the guest acknowledges it.
    // (A liveness probe runs on this strand too: none comes between these two lines.)
    x->down_done = true;
    const std::uint32_t seq = x->next_seq.load();
    const auto close = header(Type::CLOSE, x->id, seq);
    if (st->send_queue.track(x->id, seq, Bytes(close.begin(), close.end()), x->peer) == RetransmitTable::Tracked::full) {
        break_exit(*st, x, true);
        co_return;
    }
    co_await socket.async_send_to(asio::buffer(close), x->peer, use_nothrow);
}

awaitable<void> exit_task(std::shared_ptr<HostState> st, std::string target, std::shared_ptr<ExitFlow> x) {
    using namespace asio::experimental::awaitable_operators;
    auto connected = co_await connect_target(target);
    if (!connected) {
        say("[UDP-SYN] connect {} failed: {}", target, connected.error().message());
        remove_own_entry(*st, x);
        co_return;
    }
    auto sock = std::make_shared<tcp::socket>(std::move(*connected));
    {
        std::lock_guard lock(x->target_mutex);
        x->target = sock;
    }
    if (x->broken) {
        reset_connection(*sock);
    } else {
        x->connected = true;
        const auto syn_ack = header(Type::SYN_ACK, x->id, 0);
        co_await st->node.socket().async_send_to(asio::buffer(syn_ack), x->peer, use_nothrow);
        co_await (uplink(st, x, sock) && downlink(st, x, sock));
    }
    {
        std::lock_guard lock(x->target_mutex);
        x->target.reset();
    }
    remove_own_entry(*st, x);
}

}  // namespace

void start_exit(const std::shared_ptr<HostState>& state, std::string target, std::shared_ptr<ExitFlow> exit) {
    auto strand = exit->strand;
    spawn(strand, exit_task(state, std::move(target), std::move(exit)));
}

void probe_exit(const std::shared_ptr<HostState>& state, const std::shared_ptr<ExitFlow>& x) {
    asio::post(x->strand, [state, x] {
        if (x->broken || x->down_done || !x->connected) return;
        const std::uint32_t seq = x->next_seq.fetch_add(1);
        Bytes datagram(TRANSPORT_HEADER_LEN + SEAL_OVERHEAD);
        write_transport_header(datagram.data(), Type::DATA, x->id, seq);
        seal_into(x->key, ByteView{}, datagram.data() + TRANSPORT_HEADER_LEN);
        asio::error_code ec;
        state->node.socket().send_to(asio::buffer(datagram), x->peer, 0, ec);
        if (state->send_queue.track(x->id, seq, std::move(datagram), x->peer) == RetransmitTable::Tracked::full) {
            break_exit(*state, x, true);
        }
    });
}

void break_exit(HostState& state, const std::shared_ptr<ExitFlow>& x, bool tell_peer, const char* file, int line) {
    if (!x || x->broken.exchange(true)) return;
    spdlog::debug("flow {} broken ({}:{})", x->id, file, line);
    remove_own_entry(state, x);
    state.send_queue.forget_flow(x->id);
    std::shared_ptr<tcp::socket> target;
    {
        std::lock_guard lock(x->target_mutex);
        target = x->target;
    }
    if (target) asio::post(x->strand, [target] { reset_connection(*target); });
    if (tell_peer) {
        const auto close = header(Type::CLOSE, x->id, CLOSE_ABORT);
        state.send_queue.track(x->id, CLOSE_ABORT, Bytes(close.begin(), close.end()), x->peer);
        asio::error_code ec;
        state.node.socket().send_to(asio::buffer(close), x->peer, 0, ec);
    }
}

}  // namespace vyr

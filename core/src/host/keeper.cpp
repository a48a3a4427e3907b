#include "host/keeper.h"

#include "base/output.h"
#include "wire/protocol.h"

#include <string_view>
#include <vector>

// GCC 12 inlines Asio's coroutine-frame allocation and then mistakes its matching delete for a
// mismatched one (a known false positive of -Wmismatched-new-delete with awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vyr {

using asio::ip::tcp;

namespace {

std::string tcp_endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A buffered reader of SIGNAL lines over one connection.
struct LineReader {
    tcp::socket& socket;
    std::string pending;
    bool ended = false;  // the peer closed its side: no more reads (a second one could wait forever)

    // One line through its line feed; at the end of the stream what is left, possibly nothing.
    // False on a read error or when no line feed comes within SIGNAL_LINE_MAX bytes.
    awaitable<bool> read_line(std::string& line) {
        std::string chunk(SIGNAL_LINE_MAX, '\0');
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                if (nl >= SIGNAL_LINE_MAX) co_return false;
                line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                co_return true;
            }
            if (pending.size() >= SIGNAL_LINE_MAX) co_return false;
            if (ended) {
                line = std::move(pending);
                pending.clear();
                co_return true;
            }
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
            if (ec == asio::error::eof) {
                ended = true;
                continue;
            }
            if (ec) co_return false;
            pending.append(chunk.data(), n);
        }
    }
};

awaitable<void> reply(tcp::socket& socket, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), use_nothrow);
    (void)ec;
    (void)n;
}

// One SIGNAL connection: read, judge, answer, and on OK punch the guest before closing.
awaitable<void> serve_signal(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<HostState> state,
                             std::optional<std::string> secret) {
    LineReader reader{socket};
    std::string line1, line2;
    if (!co_await reader.read_line(line1)) co_return;
    if (!co_await reader.read_line(line2)) co_return;

    auto judgement = judge_signal(line1, line2, secret);
    switch (judgement.verdict) {
        case SignalVerdict::bad:
            co_await reply(socket, "BAD\n");
            co_return;
        case SignalVerdict::deny:
            say("[SIGNAL] bad HMAC from {} ({})", tcp_endpoint_text(peer), judgement.id);
            co_await reply(socket, "DENY\n");
            co_return;
        case SignalVerdict::ok:
            break;
    }
    if (!judgement.endpoint) {  // an OK verdict always names the address; never trust it blindly
        co_await reply(socket, "BAD\n");
        co_return;
    }
    say("[SIGNAL] peer {} asked to punch {}:{}", std::string_view(judgement.id).substr(0, 8),
        judgement.address, judgement.port);
    co_await reply(socket, "OK\n");
    co_await punch_towards(state, *judgement.endpoint, SIGNAL_PUNCH_DURATION);
    // The connection closes here, after the punching.
}

}  // namespace

awaitable<std::size_t> keeper_pass(HostState& state, Clock::time_point now, Clock::duration fresh) {
    std::vector<udp::endpoint> targets;
    state.reflexive_targets.for_each([&](const udp::endpoint& ep, const Clock::time_point&) {
        targets.push_back(ep);
    });
    if (targets.empty()) co_return 0;

    auto prepare = encode_punch(Type::PUNCH_PREPARE, state.node.id(), state.node.keys().public_key);
    if (!prepare) co_return 0;

    std::size_t sent = 0;
    for (const auto& target : targets) {
        auto last = state.last_refresh.get(target);
        if (last && now - *last < fresh) continue;
        auto [ec, n] = co_await state.node.socket().async_send_to(asio::buffer(*prepare), target, use_nothrow);
        (void)ec;
        (void)n;
        state.note_refresh(target, now);
        say("[REFLEXIVE] PUNCH_PREPARE -> {} (keep mapping)", endpoint_text(target));
        ++sent;
    }
    co_return sent;
}

awaitable<void> run_keeper(std::shared_ptr<HostState> state, KeeperClock clock) {
    for (;;) {
        co_await sleep_for(clock.period);
        // "now" is read in a statement of its own: GCC 12 evaluates both arms of a conditional
        // operator that sits in the operand of a co_await, calling the empty clock function.
        Clock::time_point now = Clock::now();
        if (clock.now) now = clock.now();
        co_await keeper_pass(*state, now, clock.fresh);
    }
}

std::array<std::uint8_t, 20> stun_keepalive_request() {
    return stun_binding_request(std::array<std::uint8_t, 12>{});
}

awaitable<void> run_stun_keepalive(std::shared_ptr<HostState> state, StunServer server,
                                   Clock::duration period) {
    udp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(server.port);
    auto [ec, results] = co_await resolver.async_resolve(server.host, service, use_nothrow);
    if (ec) co_return;
    std::optional<udp::endpoint> address;
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            address = entry.endpoint();
            break;
        }
    }
    if (!address) co_return;

    const auto request = stun_keepalive_request();
    for (;;) {
        co_await sleep_for(period);
        auto [sec, n] = co_await state->node.socket().async_send_to(asio::buffer(request), *address, use_nothrow);
        (void)sec;
        (void)n;
    }
}

awaitable<void> punch_towards(std::shared_ptr<HostState> state, udp::endpoint target, Clock::duration duration) {
    say("[PUNCH] punching {} (signal-triggered)", endpoint_text(target));
    // Arguments are built beforehand: GCC 12 may destroy temporaries of a co_await expression
    // twice when the task is torn down while suspended in it.
    std::function<void(const udp::endpoint&)> note = [state](const udp::endpoint& ep) {
        state->note_refresh(ep, Clock::now());
    };
    std::string own_id = state->node.id();
    co_await punch_burst(state->node.socket(), target, duration, std::move(own_id),
                         state->node.keys().public_key, std::move(note));
}

awaitable<void> run_signal_listener(tcp::acceptor acceptor, std::shared_ptr<HostState> state,
                                    std::optional<std::string> secret) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
        if (ec) co_return;
        std::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        spawn(acceptor.get_executor(), serve_signal(std::move(socket), peer, state, secret));
    }
}

}  // namespace vyr

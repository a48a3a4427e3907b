#include "net/network.h"

#include "base/output.h"
#include "base/platform.h"
#include "base/platform_address.h"
#include "base/platform_batch.h"
#include "base/shared_socket.h"
#include "net/adopt.h"
#include "wire/token.h"
#include "net/congestion.h"

#include <algorithm>
#include <array>
#include <charconv>

// GCC 12 inlines Asio's coroutine-frame allocation and then mistakes its matching delete for a
// mismatched one (a known false positive of -Wmismatched-new-delete with awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vyr {

namespace {

// STUN (RFC 5389 Binding over UDP).
constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr std::uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::uint8_t STUN_FAMILY_IPV4 = 0x01;
constexpr std::size_t STUN_HEADER_LEN = 20;
constexpr std::size_t STUN_RECV_BUFFER = 512;

// Punching.
constexpr auto PUNCH_RESEND = std::chrono::milliseconds(500);
constexpr auto PUNCH_LONGEST_WAIT = std::chrono::milliseconds(100);
constexpr std::size_t PUNCH_RECV_BUFFER = 256;
constexpr auto BURST_INTERVAL = std::chrono::milliseconds(500);
// The target plus at most this many addresses less one that the expected peer punched us from.
constexpr std::size_t PUNCH_TARGETS_MAX = 4;

const Error ADDRESS_SYNTAX("invalid socket address syntax");

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Waits up to `limit` for a datagram and reads it without blocking. Nothing when none arrived in
// time; otherwise the receive's error and length. Waiting for readiness rather than cancelling a
// pending receive means a datagram arriving just as the wait ends is never lost.
struct Received {
    std::error_code ec;
    std::size_t len = 0;
};
awaitable<std::optional<Received>> receive_within(udp::socket& socket, std::span<std::uint8_t> buf,
                                                  udp::endpoint& from, Clock::duration limit) {
    for (;;) {
        auto start = Clock::now();
        auto ready = co_await with_timeout(
            socket.async_wait(udp::socket::wait_read, use_nothrow), limit);
        if (!ready) co_return std::nullopt;
        auto [wait_ec] = *ready;
        if (wait_ec) co_return Received{wait_ec, 0};

        // Other tasks send and receive on this socket at the same time (see receive_one_now). A
        // datagram too large for `buf` comes back with length 0.
        std::error_code ec;
        if (auto n = platform::receive_one_now(socket, buf, from, ec)) co_return Received{ec, *n};
        if (ec) co_return Received{ec, 0};

        // Someone else took the datagram first: wait again for what is left.
        limit -= Clock::now() - start;
        if (limit <= Clock::duration::zero()) co_return std::nullopt;
    }
}

std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::string endpoint_text(const udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<udp::endpoint> parse_endpoint(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return ADDRESS_SYNTAX;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return ADDRESS_SYNTAX;
    std::string_view host = text.substr(0, colon);
    // The address parsers read C strings: a NUL would hide whatever follows it.
    if (host.find('\0') != std::string_view::npos) return ADDRESS_SYNTAX;
    std::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return ADDRESS_SYNTAX;
        return udp::endpoint(v6, *port);
    }
    auto v4 = platform::parse_ipv4(host);
    if (!v4) return ADDRESS_SYNTAX;
    return udp::endpoint(*v4, *port);
}

std::uint16_t NodeSocket::local_port() const {
    std::error_code ec;
    auto ep = socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

namespace {

// Every flow of a peer may have a full window in flight at once (64 flows x 24 datagrams of up to
// 1.3 kB), and a burst of them must not overflow the kernel's queue while the receive loop is
// busy: the system default (about 200 kB on Linux) drops a quarter of them under load, and each
// drop costs a retransmission timeout. The system caps the request (net.core.rmem_max); failing
// to widen is not an error.
constexpr int NODE_SOCKET_BUFFER = 4 * 1024 * 1024;

void widen_buffers(udp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(NODE_SOCKET_BUFFER), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(NODE_SOCKET_BUFFER), ignored);
    // Say so when the system granted less. Asio reads the size back in the units it was asked in
    // (Linux keeps, and reports, twice the size asked, and Asio halves it), so a full grant reads
    // back as large as asked.
    asio::socket_base::receive_buffer_size granted;
    socket.get_option(granted, ignored);
    if (!ignored && granted.value() < NODE_SOCKET_BUFFER) {
        say("[UDP] receive buffer {} kB of the {} kB asked: many parallel flows may lose datagrams "
            "(on Linux, raise net.core.rmem_max)", granted.value() / 1024, NODE_SOCKET_BUFFER / 1024);
    }
}

}  // namespace

Result<std::shared_ptr<NodeSocket>> bind_node_socket(const asio::any_io_executor& ex,
                                                     const std::string& host, std::uint16_t port,
                                                     std::string node_id,
                                                     std::optional<std::string> secret) {
    auto context = fmt::format("bind {}:{}", host, port);
    udp::resolver resolver(ex);
    std::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port),
                                    udp::resolver::passive | udp::resolver::numeric_service, ec);
    if (ec) return Error::from(ec).context(context);

    Error last("no address to bind");
    for (const auto& entry : results) {
        udp::socket socket(ex);
        auto ep = entry.endpoint();
        socket.open(ep.protocol(), ec);
        if (ec) {
            last = Error::from(ec);
            continue;
        }
        socket.bind(ep, ec);
        if (ec) {
            last = Error::from(ec);
            continue;
        }
        widen_buffers(socket);
        share_across_tasks(socket);  // the receive loop and every sender use it at once
        return std::make_shared<NodeSocket>(std::move(socket), std::move(node_id), std::move(secret));
    }
    return std::move(last).context(context);
}

const std::vector<StunServer>& default_stun_servers() {
    static const std::vector<StunServer> servers = {
        {"stun.cloudflare.com", 3478},
        {"stun.l.google.com", 3478},
        {"stun.nextcloud.com", 3478},
        {"stun.stunprotocol.org", 3478},
    };
    return servers;
}

std::array<std::uint8_t, 20> stun_binding_request(const std::array<std::uint8_t, 12>& transaction) {
    std::array<std::uint8_t, 20> req{};
    req[0] = STUN_BINDING_REQUEST >> 8;
    req[1] = STUN_BINDING_REQUEST & 0xff;
    // message length 0
    req[4] = (STUN_MAGIC_COOKIE >> 24) & 0xff;
    req[5] = (STUN_MAGIC_COOKIE >> 16) & 0xff;
    req[6] = (STUN_MAGIC_COOKIE >> 8) & 0xff;
    req[7] = STUN_MAGIC_COOKIE & 0xff;
    std::copy(transaction.begin(), transaction.end(), req.begin() + 8);
    return req;
}

std::optional<udp::endpoint> parse_stun_response(ByteView datagram,
                                                 const std::array<std::uint8_t, 12>& transaction) {
    if (datagram.size() < STUN_HEADER_LEN) return std::nullopt;
    if (datagram[0] != 0x01 || datagram[1] != 0x01) return std::nullopt;
    if (!std::equal(transaction.begin(), transaction.end(), datagram.begin() + 8)) return std::nullopt;

    std::size_t end = std::min<std::size_t>(STUN_HEADER_LEN + read_u16(&datagram[2]), datagram.size());
    if (end < STUN_HEADER_LEN + 4) return std::nullopt;
    std::size_t pos = STUN_HEADER_LEN;
    while (end - pos >= 4) {
        std::uint16_t type = read_u16(&datagram[pos]);
        std::size_t len = read_u16(&datagram[pos + 2]);
        std::size_t value = pos + 4;
        if (len > end - value) break;  // a value that runs past the message
        if (type == STUN_ATTR_XOR_MAPPED_ADDRESS && len >= 8 && datagram[value + 1] == STUN_FAMILY_IPV4) {
            std::uint16_t port = read_u16(&datagram[value + 2]) ^ (STUN_MAGIC_COOKIE >> 16);
            asio::ip::address_v4::bytes_type ip;
            for (std::size_t i = 0; i < 4; ++i)
                ip[i] = datagram[value + 4 + i] ^ static_cast<std::uint8_t>(STUN_MAGIC_COOKIE >> (24 - 8 * i));
            return udp::endpoint(asio::ip::address_v4(ip), port);
        }
        std::size_t padded = (len + 3) & ~std::size_t{3};
        if (padded > end - value) break;
        pos = value + padded;
    }
    return std::nullopt;
}

awaitable<Result<udp::endpoint>> stun_query(udp::socket& socket, const std::vector<StunServer>& servers,
                                            Clock::duration wait) {
    Error last("no STUN servers configured");
    auto ex = co_await asio::this_coro::executor;
    for (const auto& server : servers) {
        // 1-2: the server's first IPv4 address.
        udp::resolver resolver(ex);
        const std::string service = std::to_string(server.port);
        auto [rec, results] = co_await resolver.async_resolve(server.host, service, use_nothrow);
        if (rec) {
            last = Error::from(rec).context(fmt::format("lookup {}:{}", server.host, server.port));
            continue;
        }
        std::optional<udp::endpoint> address;
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                address = entry.endpoint();
                break;
            }
        }
        if (!address) {
            last = make_error("no IPv4 address for {}:{}", server.host, server.port);
            continue;
        }

        // 3-4: a fresh transaction for every server.
        std::array<std::uint8_t, 12> transaction;
        random_bytes(transaction);
        auto request = stun_binding_request(transaction);
        auto deadline = Clock::now() + wait;
        auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), *address, use_nothrow);
        (void)sent;
        if (sec) {
            last = Error::from(sec).context(fmt::format("STUN send to {}:{}", server.host, server.port));
            continue;
        }

        // 5-6: the first acceptable answer, until the deadline.
        std::array<std::uint8_t, STUN_RECV_BUFFER> buf;
        std::optional<Error> failure;
        for (;;) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            udp::endpoint from;
            auto got = co_await receive_within(socket, buf, from, left);
            if (!got) break;
            if (platform::is_oversized_datagram(got->ec)) continue;  // not a STUN answer
            if (got->ec) {
                failure = Error::from(got->ec).context(
                    fmt::format("STUN receive from {}:{}", server.host, server.port));
                break;
            }
            if (auto mapped = parse_stun_response(ByteView(buf.data(), got->len), transaction))
                co_return *mapped;
        }
        last = failure ? std::move(*failure)
                       : make_error("STUN timeout for {}:{}", server.host, server.port);
    }
    co_return last;
}

bool punch_adopts(const std::string& id, const std::optional<std::string>& required_peer,
                  const std::set<std::string>& expected) {
    if (required_peer) return id == *required_peer;
    return expected.contains(id);
}

// A PUNCH_REQ from the peer we wait for (see punch_adopts) that arrives from another address than
// the target adds that address: PUNCH_REQ then goes there too, so a peer whose NAT gives it a
// fresh port per destination, or a relay, is reached where it really is. The session is recorded
// under the address whose answer ends the punch.
awaitable<Result<PunchResult>> punch(NodeSocket& node, udp::endpoint target, Clock::duration timeout,
                                     std::optional<std::string> required_peer, LaterTargets later) {
    auto req = encode_punch(Type::PUNCH_REQ, node.id, node.keys.public_key);
    if (!req) co_return req.take_error();
    auto ack = encode_punch(Type::PUNCH_ACK, node.id, node.keys.public_key);
    if (!ack) co_return ack.take_error();
    const bool offer = node.offer_flow_control;
    if (offer) append_flow_capability(*req, FlowCapability{RECEIVE_WINDOW, true, true, true});

    say("[PUNCH] start: target={} my_port={}", endpoint_text(target), node.local_port());
    const auto started = Clock::now();
    auto deadline = started + timeout;
    // Where PUNCH_REQ goes: the target, and addresses the expected peer punched us from.
    // The first `kept` of them (the target, the later addresses) stay; adopted ones follow.
    std::vector<udp::endpoint> targets{target};
    std::size_t kept = 1;
    bool later_added = later.targets.empty();
    std::optional<Clock::time_point> last_req;
    std::array<std::uint8_t, PUNCH_RECV_BUFFER> buf;
    ByteView datagram_now;  // the datagram being handled

    // A session from an answer we accept, recorded under the sender's address.
    auto accept = [&](const PunchMsg& msg, const udp::endpoint& from) -> std::optional<PunchResult> {
        if (required_peer && msg.id != *required_peer) return std::nullopt;
        auto session = accept_peer(msg.id, msg.public_key, node.keys, node.id);
        if (!session) return std::nullopt;
        node.sessions.insert_or_assign(endpoint_text(from), session->key);
        // Only an answer to our offer carries the host's: flows to it are congestion-controlled.
        auto capability = offer ? parse_flow_capability(datagram_now) : std::nullopt;
        if (capability) node.flow_peers.insert_or_assign(endpoint_text(from), capability->receive_window);
        else node.flow_peers.erase(endpoint_text(from));
        if (capability && capability->ack_lists) node.ack_list_peers.insert_or_assign(endpoint_text(from), capability->ack_floor);
        else node.ack_list_peers.erase(endpoint_text(from));
        if (capability && capability->large_data) node.large_data_peers.insert_or_assign(endpoint_text(from), true);
        else node.large_data_peers.erase(endpoint_text(from));
        return PunchResult{from, session->peer_id, session->peer_public, session->key};
    };

    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) co_return make_error("punch timeout (no ACK from {})", endpoint_text(target));

        if (!later_added && now - started >= later.after) {
            later_added = true;
            std::vector<std::string> texts;
            for (const auto& to : later.targets) {
                if (std::find(targets.begin(), targets.end(), to) != targets.end()) continue;
                targets.insert(targets.begin() + static_cast<std::ptrdiff_t>(kept++), to);
                texts.push_back(endpoint_text(to));
            }
            if (!texts.empty()) {
                say("[PUNCH] no answer from {} after {:.1f} s -- punching the host's relayed address {} too",
                    endpoint_text(target), std::chrono::duration<double>(now - started).count(),
                    fmt::format("{}", fmt::join(texts, ", ")));
                last_req.reset();
            }
        }

        if (!last_req || now - *last_req >= PUNCH_RESEND) {
            for (const auto& to : targets) {
                auto [ec, n] = co_await node.socket.async_send_to(asio::buffer(*req), to, use_nothrow);
                (void)n;
                // Only the first target's error ends the punch: an adopted address may go stale.
                if (ec && to == target)
                    co_return Error::from(ec).context(fmt::format("send PUNCH_REQ to {}", endpoint_text(to)));
            }
            last_req = Clock::now();
        }

        udp::endpoint from;
        auto got = co_await receive_within(node.socket, buf, from,
                                           std::min<Clock::duration>(deadline - Clock::now(), PUNCH_LONGEST_WAIT));
        if (!got) continue;
        if (got->ec) {
            if (platform::is_icmp_unreachable(got->ec) || platform::is_oversized_datagram(got->ec)) continue;
            co_return Error::from(got->ec).context("punch receive");
        }
        if (got->len == 0) continue;
        ByteView datagram(buf.data(), got->len);
        datagram_now = datagram;

        switch (static_cast<Type>(datagram[0])) {
            case Type::PUNCH_REQ: {
                auto [ec, n] = co_await node.socket.async_send_to(asio::buffer(*ack), from, use_nothrow);
                (void)ec;
                (void)n;
                // The peer we wait for punches from an address of its own choosing (a NAT that
                // maps every destination to a fresh port, or a relay): punch back there too.
                auto msg = parse_punch(datagram);
                if (!msg || !punch_adopts(msg->id, required_peer, node.expected)) break;
                if (std::find(targets.begin(), targets.end(), from) != targets.end()) break;
                if (targets.size() >= kept + PUNCH_TARGETS_MAX - 1)
                    targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(kept));
                targets.push_back(from);
                say("[PUNCH] peer {} punches from {} -- punching there too", short_id(msg->id), endpoint_text(from));
                last_req.reset();
                break;
            }
            case Type::PUNCH_ACK: {
                auto msg = parse_punch(datagram);
                if (!msg) break;
                if (auto result = accept(*msg, from)) co_return std::move(*result);
                break;
            }
            case Type::PUNCH_PREPARE: {
                auto msg = parse_punch(datagram);
                if (!msg || !node.expected.contains(msg->id)) break;
                auto result = accept(*msg, from);
                if (!result) break;
                auto [ec, n] = co_await node.socket.async_send_to(asio::buffer(*ack), from, use_nothrow);
                (void)ec;
                (void)n;
                co_return std::move(*result);
            }
            default:
                break;
        }
    }
}

awaitable<void> punch_burst(udp::socket& socket, udp::endpoint target, Clock::duration duration,
                            std::string own_id, Key32 own_public,
                            std::function<void(const udp::endpoint&)> on_send) {
    auto req = encode_punch(Type::PUNCH_REQ, own_id, own_public);
    if (!req) co_return;
    auto deadline = Clock::now() + duration;
    do {
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(*req), target, use_nothrow);
        (void)ec;
        (void)n;
        if (on_send) on_send(target);
        co_await sleep_for(BURST_INTERVAL);
    } while (Clock::now() < deadline);
}

}  // namespace vyr

#include "proxy/socks5.h"

#include "base/text.h"

#include "base/output.h"
#include "base/platform.h"
#include "base/platform_address.h"
#include "wire/protocol.h"
#include "net/transport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace vyr {

namespace {

// Bytes read at a time while looking for the end of an HTTP request head.
constexpr std::size_t HTTP_HEAD_READ = 512;
constexpr std::uint8_t SOCKS_VERSION = 0x05;
constexpr std::uint8_t SOCKS_CMD_CONNECT = 0x01;
constexpr std::uint8_t ATYP_IPV4 = 0x01;
constexpr std::uint8_t ATYP_DOMAIN = 0x03;
constexpr std::uint8_t ATYP_IPV6 = 0x04;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

Error io_error(const asio::error_code& ec, std::string context) {
    return Error::from(ec).context(std::move(context));
}

// --- the connection ---

awaitable<Status> write_all(tcp::socket& client, ByteView bytes) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    if (ec) co_return Error::from(ec);
    co_return Status{};
}

// A handshake read (the peek, the SOCKS5 greeting and request, the HTTP head) that gives up at the
// connection's handshake deadline with asio::error::timed_out.
awaitable<std::tuple<asio::error_code, std::size_t>> before(Clock::time_point deadline,
                                                            awaitable<std::tuple<asio::error_code, std::size_t>> op) {
    auto r = co_await with_timeout(std::move(op), deadline - Clock::now());
    if (!r) co_return std::tuple{asio::error_code(asio::error::timed_out), std::size_t{0}};
    co_return *r;
}

Error handshake_error(const asio::error_code& ec, std::string context) {
    if (ec == asio::error::timed_out) return Error("handshake timeout").context(std::move(context));
    return io_error(ec, std::move(context));
}

// The way one client connection reaches its target: a UDP flow over the punched path or a flow on
// a TCP session to the exit.
struct Tunnel {
    std::shared_ptr<Transport> transport;
    OpenedFlow udp;
    std::optional<MuxFlow> mux;

    // Sends bytes of any length, one DATA per CHUNK bytes.
    awaitable<Status> send(ByteView bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), CHUNK);
            // (Two co_awaits in one conditional expression miscompile with GCC 12.)
            Status st;
            if (mux) {
                st = co_await send_data(*mux->session, mux->flow_id, bytes.first(n));
            } else {
                st = co_await send_on_flow(*transport, udp.id, bytes.first(n));
            }
            if (!st) co_return st;
            bytes = bytes.subspan(n);
        }
        co_return Status{};
    }

    // The next chunk of the target's bytes; nothing once the flow has ended, `broken` set when it
    // ended without all its bytes.
    awaitable<std::optional<Bytes>> receive(bool& broken) {
        auto& rx = mux ? mux->rx : udp.rx;
        auto [ec, chunk] = co_await rx->async_receive(use_nothrow);
        if (ec) {
            broken = !mux && ec != asio::error::eof;
            co_return std::nullopt;
        }
        if (chunk.empty()) co_return std::nullopt;
        co_return std::move(chunk);
    }

    // The chunk receive() gave is written out (see OpenedFlow::written).
    void written(Bytes chunk) {
        if (!mux) udp.written(std::move(chunk));
    }

    awaitable<void> close() {
        if (mux) {
            co_await abandon_mux_flow(*mux);
        } else {
            co_await close_flow(*transport, udp.id);
        }
    }
};

// UDP first (unless there is no punched path or TCP is preferred), then the TCP session. The
// initial bytes go to the target before anything else.
awaitable<Result<Tunnel>> open_tunnel_flow(const ProxySettings& settings, const std::string& host, std::uint16_t port,
                                           std::optional<Bytes> initial) {
    const std::string target = fmt::format("{}:{}", host, port);
    Tunnel tunnel;
    if (settings.transport && !settings.prefer_tcp) {
        auto flow = co_await open_flow(*settings.transport, target);
        if (flow) {
            say("[SOCKS5] UDP tunnel {} flow={}", target, flow->id);
            tunnel.transport = settings.transport;
            tunnel.udp = std::move(*flow);
            // A failed send shows up as the flow's end; the client then sees it close.
            if (initial) (void)co_await tunnel.send(*initial);
            co_return std::move(tunnel);
        }
        say("[SOCKS5] UDP open failed: {:#}, falling back to TCP", flow.error());
    }
    auto flow = co_await open_mux_flow(*settings.mux, host, port, settings.exit, std::move(initial));
    if (!flow) co_return flow.take_error();
    tunnel.mux = std::move(*flow);
    co_return std::move(tunnel);
}

// CONNECT and SOCKS5: the reply, then a byte pipe both ways until both directions have ended.
// `early`: bytes the client sent after its request, before the reply; they go first.
awaitable<Status> open_tunnel(tcp::socket& client, const ProxySettings& settings, const std::string& host,
                              std::uint16_t port, ByteView reply, std::optional<Bytes> early = std::nullopt) {
    auto tunnel = co_await open_tunnel_flow(settings, host, port, std::move(early));
    if (!tunnel) co_return tunnel.take_error();
    if (auto st = co_await write_all(client, reply); !st) {
        // Tell the far end too, so its target connection does not outlive the client.
        co_await tunnel->close();
        co_return st.take_error().context("reply");
    }
    if (tunnel->mux) {
        co_await relay_mux_flow(client, std::move(*tunnel->mux));
    } else {
        co_await relay_flow(*tunnel->transport, std::move(tunnel->udp), std::move(client));
    }
    co_return Status{};
}

// Client to target for one plain request: the body as its framing delimits it (the bytes read
// with the head first). Bytes after the body are never sent: they would be the client's next
// request, which must not reach this target. Once the body is through, this waits (for the answer
// to end, which cancels it).
awaitable<Status> request_body(tcp::socket& client, Tunnel& tunnel, BodyFraming framing, Bytes pending) {
    std::uint64_t left = framing.length;
    ChunkedBodyEnd chunked;
    auto done = [&] {
        switch (framing.kind) {
        case BodyFraming::Kind::length: return left == 0;
        case BodyFraming::Kind::chunked: return chunked.done();
        default: return true;
        }
    };
    // Sends the part of `bytes` that belongs to the body.
    auto pass = [&](ByteView bytes) -> awaitable<Status> {
        std::size_t n = 0;
        if (framing.kind == BodyFraming::Kind::length) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
            left -= n;
        } else if (framing.kind == BodyFraming::Kind::chunked) {
            std::string reason;
            auto taken = chunked.feed(bytes, reason);
            if (!taken) co_return make_error("http: bad chunked body: {}", reason);
            n = *taken;
        }
        if (n > 0) co_return co_await tunnel.send(bytes.first(n));
        co_return Status{};
    };

    if (!done()) {
        if (auto st = co_await pass(pending); !st) co_return st;
    }
    std::array<std::uint8_t, CHUNK> buf;
    while (!done()) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec == asio::error::eof || (!ec && n == 0)) co_return Error("http: client ended before the request body");
        if (ec) co_return io_error(ec, "request body");
        if (auto st = co_await pass(ByteView(buf.data(), n)); !st) co_return st;
    }
    asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await forever.async_wait(use_nothrow);
    co_return Status{};
}

// Target to client for one plain request: the answer's head rewritten (interim 1xx heads too),
// then the rest as it comes, until the target ends the flow.
awaitable<Status> relay_answer(tcp::socket& client, Tunnel& tunnel) {
    Bytes head;
    bool head_done = false;
    for (;;) {
        bool broken = false;
        auto chunk = co_await tunnel.receive(broken);
        if (!chunk) {
            if (!head_done && !head.empty()) (void)co_await write_all(client, head);
            if (broken) co_return Error("http: the flow to the target broke");
            co_return Status{};
        }
        if (head_done) {
            if (auto st = co_await write_all(client, *chunk); !st) co_return st.take_error().context("answer");
            tunnel.written(std::move(*chunk));
            continue;
        }
        head.insert(head.end(), chunk->begin(), chunk->end());
        tunnel.written(std::move(*chunk));
        while (!head_done) {
            auto len = http_head_length(head);
            if (!len) break;
            auto rewritten = head_has_end(ByteView(head).first(*len)) ? rewrite_response_head(ByteView(head).first(*len))
                                                                       : std::nullopt;
            if (!rewritten) {
                // Not an HTTP answer we can read: it goes on as it came.
                head_done = true;
                break;
            }
            if (auto st = co_await write_all(client, rewritten->rewritten); !st)
                co_return st.take_error().context("answer");
            head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*len));
            head_done = rewritten->status >= 200;
        }
        if (head_done && !head.empty()) {
            if (auto st = co_await write_all(client, head); !st) co_return st.take_error().context("answer");
            head.clear();
        }
    }
}

// One plain (absolute-URL) request on a flow of its own; the client connection closes after the
// answer.
awaitable<Status> forward_request(tcp::socket& client, const ProxySettings& settings, ProxyHttpRequest req,
                                  Bytes after_head) {
    auto tunnel = co_await open_tunnel_flow(settings, req.host, req.port, std::move(req.forward));
    if (!tunnel) co_return tunnel.take_error();
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (request_body(client, *tunnel, req.framing, std::move(after_head)) ||
                             relay_answer(client, *tunnel));
    co_await tunnel->close();
    Status st = outcome.index() == 0 ? std::get<0>(std::move(outcome)) : std::get<1>(std::move(outcome));
    asio::error_code ignored;
    if (!st) {
        // A cut answer must not look complete to the client: reset instead of closing.
        client.set_option(asio::socket_base::linger(true, 0), ignored);
        client.close(ignored);
        co_return st;
    }
    client.shutdown(tcp::socket::shutdown_send, ignored);
    co_return Status{};
}

// Reads what the client has sent so far onto the end of `got`, within the handshake deadline.
awaitable<asio::error_code> read_more(tcp::socket& client, Bytes& got, Clock::time_point deadline) {
    std::array<std::uint8_t, HTTP_HEAD_READ> buf;
    auto [ec, n] = co_await before(deadline, client.async_read_some(asio::buffer(buf), use_nothrow));
    if (!ec && n == 0) ec = asio::error::eof;
    if (!ec) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return ec;
}

// `got` holds what the connection's first read brought. The greeting and the request are taken
// from what arrives, a read each as a client sends them; a client that sends the request (or
// even its first bytes for the target) before our method reply loses nothing: what follows the
// request goes to the target first.
awaitable<Status> serve_socks5(tcp::socket& client, const ProxySettings& settings, Clock::time_point deadline,
                               Bytes got) {
    while (got.size() < 2 || got.size() < 2 + std::size_t{got[1]}) {
        if (auto ec = co_await read_more(client, got, deadline)) co_return handshake_error(ec, "greeting");
    }
    auto methods = parse_socks5_greeting(got);
    if (!methods) co_return methods.take_error();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(2 + *methods));
    // No authentication, whatever was offered.
    if (auto st = co_await write_all(client, SOCKS5_METHOD_REPLY); !st) co_return st.take_error().context("greeting");

    // The request is parsed from its first `length` bytes, as many as the parse asked for last.
    Socks5Request parsed;
    std::size_t length = parsed.need;
    for (;;) {
        parsed = parse_socks5_request(ByteView(got).first(std::min(got.size(), length)));
        if (parsed.kind != Socks5Request::Kind::need_more) break;
        length = parsed.need;
        if (got.size() >= length) continue;
        if (auto ec = co_await read_more(client, got, deadline)) co_return handshake_error(ec, "request");
    }

    switch (parsed.kind) {
    case Socks5Request::Kind::connect: {
        std::optional<Bytes> early;
        if (got.size() > length) early.emplace(got.begin() + static_cast<std::ptrdiff_t>(length), got.end());
        co_return co_await open_tunnel(client, settings, parsed.host, parsed.port, SOCKS5_SUCCESS_REPLY, std::move(early));
    }
    case Socks5Request::Kind::refuse:
        (void)co_await write_all(client, SOCKS5_REFUSAL_REPLY);
        co_return Error(parsed.reason);
    default:
        co_return Error(parsed.reason);
    }
}

// `read` holds what the connection's first read brought.
awaitable<Status> serve_http(tcp::socket& client, const ProxySettings& settings, Clock::time_point deadline,
                             Bytes read) {
    std::optional<std::size_t> head_len;
    while (!(head_len = http_head_length(read))) {
        auto ec = co_await read_more(client, read, deadline);
        if (ec == asio::error::timed_out) co_return handshake_error(ec, "http head");
        if (ec) co_return Error("http: eof before headers");
    }

    ProxyHttpRequest req = parse_proxy_http_request(ByteView(read).first(*head_len));
    switch (req.kind) {
    case ProxyHttpRequest::Kind::connect:
        say("[HTTP] CONNECT {}:{}", req.host, req.port);
        // Bytes after the blank line are dropped: the client speaks only once it has the reply.
        co_return co_await open_tunnel(client, settings, req.host, req.port, as_bytes(HTTP_CONNECT_REPLY));
    case ProxyHttpRequest::Kind::plain: {
        say("[HTTP] {} {} -> {}:{}", req.method, req.path, req.host, req.port);
        Bytes after_head(read.begin() + static_cast<std::ptrdiff_t>(*head_len), read.end());
        co_return co_await forward_request(client, settings, std::move(req), std::move(after_head));
    }
    case ProxyHttpRequest::Kind::bad:
        (void)co_await write_all(client, as_bytes(HTTP_BAD_REQUEST_REPLY));
        co_return make_error("http: bad request: {}", req.reason);
    case ProxyHttpRequest::Kind::too_large:
        (void)co_await write_all(client, as_bytes(HTTP_HEAD_TOO_LARGE_REPLY));
        co_return make_error("http: request head over {} bytes", HTTP_HEAD_LIMIT);
    default:
        (void)co_await write_all(client, as_bytes(HTTP_REFUSAL_REPLY));
        co_return make_error("http: unsupported target {}", req.target);
    }
}

awaitable<void> connection_task(tcp::socket client, ProxySettings settings) {
    asio::error_code ec;
    const auto peer = client.remote_endpoint(ec);
    const std::string peer_text = ec ? std::string("unknown peer") : address_text(peer);
    if (auto st = co_await handle_proxy_connection(client, settings); !st)
        say_err("[SOCKS5] {}: {:#}", peer_text, st.error());
}

// Accept failures that pass by themselves (out of descriptors or buffers, a connection that went
// away before it was taken, network errors Linux hands on from the new connection): the loop
// pauses and goes on.
bool accept_error_passes(const asio::error_code& ec) {
    using E = std::errc;
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == E::too_many_files_open_in_system ||
           ec == E::network_down || ec == E::network_unreachable || ec == E::host_unreachable ||
           ec == E::protocol_error || ec == E::no_protocol_option || ec == E::operation_not_supported ||
           ec == asio::error::host_unreachable;
}

}  // namespace

// --- SOCKS5 parsing ---

Result<std::size_t> parse_socks5_greeting(ByteView greeting) {
    if (greeting.size() < 2 || greeting[0] != SOCKS_VERSION) return Error("not socks5");
    return static_cast<std::size_t>(greeting[1]);
}

Socks5Request parse_socks5_request(ByteView b) {
    using Kind = Socks5Request::Kind;
    auto need = [](std::size_t n) { return Socks5Request{Kind::need_more, n}; };
    auto reason = [](Kind k, std::string why) {
        Socks5Request r{k};
        r.reason = std::move(why);
        return r;
    };

    if (b.size() < 4) return need(4);
    if (b[0] != SOCKS_VERSION) return reason(Kind::fail, "bad request version");
    if (b[1] != SOCKS_CMD_CONNECT) return reason(Kind::refuse, "only CONNECT is supported");

    Socks5Request r{Kind::connect};
    switch (b[3]) {
    case ATYP_IPV4: {
        if (b.size() < 10) return need(10);
        asio::ip::address_v4::bytes_type a;
        std::copy_n(b.data() + 4, 4, a.begin());
        r.host = asio::ip::address_v4(a).to_string();
        r.port = be16(b.data() + 8);
        return r;
    }
    case ATYP_DOMAIN: {
        if (b.size() < 5) return need(5);
        const std::size_t len = b[4];
        if (b.size() < 5 + len + 2) return need(5 + len + 2);
        ByteView name = b.subspan(5, len);
        if (!is_utf8(name)) return reason(Kind::fail, "invalid utf-8 in domain name");
        r.host.assign(reinterpret_cast<const char*>(name.data()), name.size());
        r.port = be16(b.data() + 5 + len);
        return r;
    }
    case ATYP_IPV6: {
        if (b.size() < 22) return need(22);
        asio::ip::address_v6::bytes_type a;
        std::copy_n(b.data() + 4, 16, a.begin());
        r.host = asio::ip::address_v6(a).to_string();
        r.port = be16(b.data() + 20);
        return r;
    }
    default:
        return reason(Kind::refuse, "bad atyp");
    }
}

// --- addresses and binding ---

Result<tcp::endpoint> parse_socket_address(std::string_view text) {
    const Error bad("invalid socket address syntax");
    std::string_view host, port_text;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return bad;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (port_text.empty() || port_text.front() == '+') return bad;
    auto port = parse_decimal_port(port_text);
    if (!port) return bad;
    // The address parsers read C strings: a NUL would hide whatever follows it.
    if (host.find('\0') != std::string_view::npos) return bad;
    asio::error_code ec;
    if (text.starts_with('[')) {
        auto a = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return bad;
        return tcp::endpoint(a, *port);
    }
    auto a = platform::parse_ipv4(host);
    if (!a) return bad;
    return tcp::endpoint(*a, *port);
}

awaitable<Result<tcp::acceptor>> bind_proxy(const std::string& bind_host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    const std::string context = fmt::format("bind {}:{}", bind_host, port);
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(bind_host, std::to_string(port), use_nothrow);
    if (ec) co_return io_error(ec, context);

    Error last("no address to bind");
    for (const auto& entry : results) {
        tcp::acceptor acceptor(ex);
        asio::error_code e;
        acceptor.open(entry.endpoint().protocol(), e);
        if (!e) platform::set_exclusive_listener(acceptor, e);
        if (!e) acceptor.bind(entry.endpoint(), e);
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) co_return std::move(acceptor);
        last = Error::from(e);
    }
    co_return std::move(last).context(context);
}

void print_exposure(const std::string& bind_host, std::uint16_t port) {
    if (bind_host == "0.0.0.0" || bind_host == "::") {
        say("[PROXY] WARNING: LAN mode on {}:{}", bind_host, port);
        say("[PROXY] devices in your network may use this exit");
    } else {
        say("[PROXY] local only: {}:{}", bind_host, port);
    }
}

// --- the proxy ---

awaitable<Status> handle_proxy_connection(tcp::socket& client, const ProxySettings& settings) {
    const auto deadline = Clock::now() + settings.handshake_timeout;
    // The first read tells the two apart (its first byte), and its bytes go on to the one that
    // speaks.
    Bytes got;
    auto ec = co_await read_more(client, got, deadline);
    // Closed before sending anything: that is a SOCKS5 client whose greeting never came.
    if (ec == asio::error::eof) co_return io_error(ec, "greeting");
    if (ec) co_return handshake_error(ec, "peek");
    if (got[0] != SOCKS_VERSION) co_return co_await serve_http(client, settings, deadline, std::move(got));
    co_return co_await serve_socks5(client, settings, deadline, std::move(got));
}

awaitable<Status> serve_proxy(tcp::acceptor& acceptor, ProxySettings settings) {
    bool failing = false;
    for (;;) {
        // Each connection and its two relay tasks share one strand.
        auto strand = new_strand(acceptor.get_executor());
        auto [ec, client] = co_await acceptor.async_accept(strand, use_nothrow);
        if (ec && accept_error_passes(ec)) {
            // One line per run of failures, not one per retry.
            if (!failing) say_err("[SOCKS5] accept: {}; pausing, then accepting again", Error::from(ec).message());
            failing = true;
            co_await sleep_for(settings.accept_pause);
            continue;
        }
        if (ec) co_return Error::from(ec);
        failing = false;
        // What the tunnel delivers goes to the application as it comes: without this, the system
        // holds a response's last partial segment until the application acknowledges the one
        // before (Nagle's algorithm), and the application's delayed ACK can take 40 ms.
        asio::error_code nodelay;
        client.set_option(tcp::no_delay(true), nodelay);
        spawn(strand, connection_task(std::move(client), settings));
    }
}

awaitable<void> run_socks_exit(std::string exit_address, std::uint16_t port, std::string node_id,
                               std::optional<std::string> secret, std::string bind_host) {
    auto exit = parse_socket_address(exit_address);
    if (!exit) {
        say("[SOCKS5] bad exit address: {}", exit.error());
        co_return;
    }
    auto acceptor = co_await bind_proxy(bind_host, port);
    if (!acceptor) {
        say("[SOCKS5] bind failed: {:#}", acceptor.error());
        co_return;
    }
    say("[SOCKS5] {}:{} -> exit {}", bind_host, port, address_text(*exit));
    print_exposure(bind_host, port);

    ProxySettings settings;
    settings.bind_host = bind_host;
    settings.port = port;
    settings.exit = *exit;
    settings.mux = std::make_shared<Mux>(co_await asio::this_coro::executor, std::move(node_id), std::move(secret));
    if (auto st = co_await serve_proxy(*acceptor, std::move(settings)); !st)
        say("[SOCKS5] server error: {:#}", st.error());
}

awaitable<void> run_socks_guest(GuestProxyOptions options) {
    auto acceptor = co_await bind_proxy(options.bind_host, options.port);
    if (!acceptor) {
        say("[SOCKS5] bind failed: {:#}", acceptor.error());
        co_return;
    }
    say("[SOCKS5] {}:{} UDP-first (prefer_tcp={}, tcp-fallback={})", options.bind_host, options.port,
        options.prefer_tcp, address_text(options.exit));
    print_exposure(options.bind_host, options.port);

    ProxySettings settings;
    settings.bind_host = options.bind_host;
    settings.port = options.port;
    settings.exit = options.exit;
    settings.transport = std::move(options.transport);
    settings.prefer_tcp = options.prefer_tcp;
    settings.mux = std::make_shared<Mux>(co_await asio::this_coro::executor, std::move(options.node_id),
                                         std::move(options.secret));
    if (auto st = co_await serve_proxy(*acceptor, std::move(settings)); !st)
        say("[SOCKS5] server error: {:#}", st.error());
}

}  // namespace vyr

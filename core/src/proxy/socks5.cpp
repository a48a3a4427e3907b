#include "proxy/socks5.h"

#include "base/text.h"

#include "base/output.h"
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
constexpr std::uint16_t HTTP_DEFAULT_PORT = 80;

// --- small text helpers ---

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The first `count` whitespace-separated words (missing ones empty).
std::array<std::string, 2> first_two_words(std::string_view line) {
    std::array<std::string, 2> words;
    std::size_t i = 0;
    for (auto& w : words) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        w = std::string(line.substr(start, i - start));
    }
    return words;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Decimal u16 with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::string_view trim_brackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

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

// A UDP flow: the initial data, the reply, then the transport's relay of both directions.
awaitable<Status> relay_udp_flow(tcp::socket& client, Transport& transport, OpenedFlow flow, ByteView reply,
                                 const std::optional<Bytes>& initial) {
    if (initial) {
        // One DATA datagram carries at most CHUNK bytes; a long rewritten head goes as several.
        ByteView rest(*initial);
        while (!rest.empty()) {
            const std::size_t n = std::min(rest.size(), CHUNK);
            (void)co_await send_on_flow(transport, flow.id, rest.first(n));
            rest = rest.subspan(n);
        }
    }
    if (!reply.empty()) {
        if (auto st = co_await write_all(client, reply); !st) {
            co_await close_flow(transport, flow.id);
            co_return st.take_error().context("reply");
        }
    }
    co_await relay_flow(transport, std::move(flow), std::move(client));
    co_return Status{};
}

awaitable<Status> open_tunnel(tcp::socket& client, const ProxySettings& settings, const std::string& host,
                              std::uint16_t port, ByteView reply, std::optional<Bytes> initial) {
    const std::string target = fmt::format("{}:{}", host, port);

    if (settings.transport && !settings.prefer_tcp) {
        auto flow = co_await open_flow(*settings.transport, target);
        if (flow) {
            say("[SOCKS5] UDP tunnel {} flow={}", target, flow->id);
            co_return co_await relay_udp_flow(client, *settings.transport, std::move(*flow), reply, initial);
        }
        say("[SOCKS5] UDP open failed: {:#}, falling back to TCP", flow.error());
    }

    auto flow = co_await open_mux_flow(*settings.mux, host, port, settings.exit, std::move(initial));
    if (!flow) co_return flow.take_error();
    if (!reply.empty()) {
        if (auto st = co_await write_all(client, reply); !st) {
            // Tell the exit too, so its target connection does not outlive the client.
            co_await abandon_mux_flow(*flow);
            co_return st.take_error().context("reply");
        }
    }
    co_await relay_mux_flow(client, std::move(*flow));
    co_return Status{};
}

awaitable<Status> serve_socks5(tcp::socket& client, const ProxySettings& settings) {
    std::array<std::uint8_t, 2> greeting{};
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(greeting), use_nothrow); ec)
        co_return io_error(ec, "greeting");
    auto methods = parse_socks5_greeting(greeting);
    if (!methods) co_return methods.take_error();
    Bytes offered(*methods);
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(offered), use_nothrow); ec)
        co_return io_error(ec, "greeting");
    // No authentication, whatever was offered.
    if (auto st = co_await write_all(client, SOCKS5_METHOD_REPLY); !st) co_return st.take_error().context("greeting");

    Bytes request;
    Socks5Request parsed;
    for (;;) {
        parsed = parse_socks5_request(request);
        if (parsed.kind != Socks5Request::Kind::need_more) break;
        const std::size_t have = request.size();
        request.resize(parsed.need);
        auto [ec, n] = co_await asio::async_read(client, asio::buffer(request.data() + have, parsed.need - have),
                                                 use_nothrow);
        if (ec) co_return io_error(ec, "request");
    }

    switch (parsed.kind) {
    case Socks5Request::Kind::connect:
        co_return co_await open_tunnel(client, settings, parsed.host, parsed.port, SOCKS5_SUCCESS_REPLY, std::nullopt);
    case Socks5Request::Kind::refuse:
        (void)co_await write_all(client, SOCKS5_REFUSAL_REPLY);
        co_return Error(parsed.reason);
    default:
        co_return Error(parsed.reason);
    }
}

awaitable<Status> serve_http(tcp::socket& client, const ProxySettings& settings) {
    Bytes read;
    std::array<std::uint8_t, HTTP_HEAD_READ> buf{};
    std::optional<std::size_t> head_len;
    while (!(head_len = http_head_length(read))) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec || n == 0) co_return Error("http: eof before headers");
        read.insert(read.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }

    ProxyHttpRequest req = parse_proxy_http_request(read, *head_len);
    switch (req.kind) {
    case ProxyHttpRequest::Kind::connect:
        say("[HTTP] CONNECT {}:{}", req.host, req.port);
        // Bytes after the blank line are dropped: the client speaks only once it has the reply.
        co_return co_await open_tunnel(client, settings, req.host, req.port, as_bytes(HTTP_CONNECT_REPLY),
                                       std::nullopt);
    case ProxyHttpRequest::Kind::plain:
        say("[HTTP] {} {} -> {}:{}", req.method, req.path, req.host, req.port);
        co_return co_await open_tunnel(client, settings, req.host, req.port, {}, std::move(req.forward));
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

// --- HTTP parsing ---

std::optional<std::size_t> http_head_length(ByteView read) {
    static constexpr std::string_view blank = "\r\n\r\n";
    auto it = std::search(read.begin(), read.end(), blank.begin(), blank.end());
    if (it != read.end()) return static_cast<std::size_t>(it - read.begin()) + blank.size();
    if (read.size() > HTTP_HEAD_LIMIT) return read.size();
    return std::nullopt;
}

ProxyHttpRequest parse_proxy_http_request(ByteView read, std::size_t head_len) {
    using Kind = ProxyHttpRequest::Kind;
    ByteView head = read.first(std::min(head_len, read.size()));
    ByteView rest = read.subspan(head.size());

    auto nl = std::find(head.begin(), head.end(), std::uint8_t('\n'));
    const std::string line = utf8_lossy(head.first(static_cast<std::size_t>(nl - head.begin())));
    auto [method, target] = first_two_words(line);

    ProxyHttpRequest req;
    req.method = method;
    req.target = target;

    if (iequals(method, "connect")) {
        req.kind = Kind::connect;
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) {
            req.host = target;
            req.port = HTTP_DEFAULT_PORT;
        } else {
            req.host = std::string(trim_brackets(std::string_view(target).substr(0, colon)));
            req.port = parse_port(std::string_view(target).substr(colon + 1)).value_or(0);
        }
        return req;
    }

    std::string_view url = target;
    if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else if (url.starts_with("https://")) {
        url.remove_prefix(8);
    } else {
        req.kind = Kind::unsupported;
        return req;
    }

    req.kind = Kind::plain;
    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    req.path = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
    // The port follows the last colon, unless that colon sits inside an IPv6 literal "[...]".
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        req.host = std::string(authority.substr(0, colon));
        req.port = parse_port(authority.substr(colon + 1)).value_or(HTTP_DEFAULT_PORT);
    } else {
        req.host = std::string(authority);
        req.port = HTTP_DEFAULT_PORT;
    }

    // The request line is rewritten; the header lines after it go on byte for byte, then
    // whatever followed the head.
    const std::string first = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.path);
    static constexpr std::string_view crlf = "\r\n";
    auto after = std::search(head.begin(), head.end(), crlf.begin(), crlf.end());
    req.forward.assign(first.begin(), first.end());
    if (after != head.end()) req.forward.insert(req.forward.end(), after + 2, head.end());
    req.forward.insert(req.forward.end(), rest.begin(), rest.end());
    return req;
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
    auto port = parse_port(port_text);
    if (!port) return bad;
    asio::error_code ec;
    if (text.starts_with('[')) {
        auto a = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return bad;
        return tcp::endpoint(a, *port);
    }
    auto a = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return bad;
    return tcp::endpoint(a, *port);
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
        if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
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
    std::uint8_t first = 0;
    auto [ec, n] = co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, use_nothrow);
    // Closed before sending anything: that is a SOCKS5 client whose greeting never came. (Reading
    // again after a zero-byte result could wait forever for a readiness edge already consumed.)
    if (ec == asio::error::eof) co_return io_error(ec, "greeting");
    if (ec) co_return io_error(ec, "peek");
    if (n >= 1 && first != SOCKS_VERSION) co_return co_await serve_http(client, settings);
    co_return co_await serve_socks5(client, settings);
}

awaitable<Status> serve_proxy(tcp::acceptor& acceptor, ProxySettings settings) {
    for (;;) {
        // Each connection and its two relay tasks share one strand.
        auto strand = asio::make_strand(acceptor.get_executor());
        auto [ec, client] = co_await acceptor.async_accept(strand, use_nothrow);
        if (ec) co_return Error::from(ec);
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

// One-shot diagnostics: tracker probe, node list, HELLO probe and the UDP HTTP probe.
#include "wire/frame.h"
#include "guest/guest.h"
#include "base/output.h"
#include "wire/protocol.h"
#include "proxy/socks5.h"
#include "tracker/tracker.h"
#include "net/transport.h"

namespace vyr {

namespace {

using asio::ip::tcp;

// Coroutines that each make one diagnostic attempt and print the outcome as lines. The two tracker
// commands make a single query; the HELLO probe does a TCP handshake, sends a PING and waits for
// the PONG; the UDP HTTP probe sends one GET through a flow on an already punched socket. Failures
// are printed rather than thrown, and only run_list_nodes returns a status.
constexpr std::size_t PONG_READ = 512;
// Applies to each chunk anew, not to the whole answer.
constexpr auto UDP_HTTP_CHUNK_WAIT = std::chrono::seconds(3);
constexpr std::size_t UDP_HTTP_COLLECT = 8192;
constexpr std::string_view TARGET_MARKER = "VYR-TARGET-OK";
constexpr std::size_t FRAGMENT_MAX = 40;

// Length of the longest prefix of `text` (valid UTF-8) of at most `max` bytes that cuts no character.
std::size_t utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    // Steps back while the first byte left out is a continuation byte. With 13 ASCII bytes, then
    // two-byte characters and a limit of 40, byte 40 is the second half of a character, so the
    // result is 39.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

awaitable<void> run_tracker_probe(std::string url) {
    auto nodes = co_await tracker_nodes(url, std::nullopt);
    if (nodes) {
        say("[PROBE] OK url={} nodes={}", url, nodes->size());
    } else {
        say("[PROBE] FAIL url={} error={:#}", url, nodes.error());
    }
}

awaitable<int> run_list_nodes(std::string base, std::optional<std::string> secret) {
    auto nodes = co_await tracker_nodes(base, secret);
    if (!nodes) {
        // Goes to the error stream, which keeps standard output free for the JSON.
        say_err("[NODES] {:#}", nodes.error());
        co_return 1;
    }
    say("{}", node_list_json(*nodes));
    co_return 0;
}

awaitable<void> run_hello_probe(std::string address, std::string secret, Clock::duration pong_wait) {
    auto addr = parse_socket_address(address);
    if (!addr) {
        say("[probe] bad address: {}", addr.error());
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // The handshake itself runs over TCP; of this node only the key pair is used here.
    auto node = bind_node_socket(ex, "0.0.0.0", 0, HELLO_PROBE_ID, secret);
    if (!node) {
        say("[probe] udp bind failed: {:#}", node.error());
        co_return;
    }
    auto hello = co_await hello_exchange(*addr, HELLO_PROBE_ID, (*node)->keys, secret);
    if (!hello) {
        say("[probe] HELLO FAILED: {:#}", hello.error());
        co_return;
    }
    say("[probe] HELLO ok: peer={} key={}", hello->session.peer_id, key_fingerprint(hello->session.key));

    Bytes ping = encode_frame(static_cast<std::uint8_t>(Type::PING), 0, 0);
    auto [wec, wn] = co_await asio::async_write(hello->socket, asio::buffer(ping), use_nothrow);
    (void)wn;
    if (wec) {
        say("[probe] ping write failed: {}", Error::from(wec).message());
        co_return;
    }

    FrameDecoder decoder;
    // Bytes that arrived right behind the exit's HELLO were already read from the socket, so a
    // frame among them would be lost if they were not fed first.
    decoder.feed(hello->leftover);
    // One deadline covers the whole wait, so other frames that keep arriving cannot prolong it.
    auto deadline = Clock::now() + pong_wait;
    std::array<std::uint8_t, PONG_READ> buf{};
    for (;;) {
        // Empties the decoder before each read, skipping frames of other types; a PONG that is
        // already buffered needs no further read.
        while (auto frame = decoder.next()) {
            if (frame->type == static_cast<std::uint8_t>(Type::PONG)) {
                say("[probe] PONG ok");
                co_return;
            }
        }
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        auto got = co_await with_timeout(hello->socket.async_read_some(asio::buffer(buf), use_nothrow), left);
        if (!got) break;
        auto [ec, n] = *got;
        if (ec == asio::error::eof || (!ec && n == 0)) {
            say("[probe] PONG: connection closed");
            co_return;
        }
        if (ec) {
            say("[probe] PONG read error: {}", Error::from(ec).message());
            co_return;
        }
        decoder.feed(ByteView(buf.data(), n));
    }
    say("[probe] PONG timeout");
}

awaitable<void> run_udp_http_probe(std::shared_ptr<NodeSocket> node, udp::endpoint peer, Key32 key,
                                   std::string target) {
    // From here on each way out has to stop the transport, and close the flow first if it was
    // opened.
    auto transport = transport_start(node, peer, key);
    auto opened = co_await open_flow(*transport, target);
    if (!opened) {
        say("[UDP] open_flow failed: {:#}", opened.error());
        transport_stop(*transport);
        co_return;
    }
    say("[UDP] flow {} open -> {}", opened->id, target);

    std::string request = fmt::format("GET /udp HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target);
    auto sent = co_await send_on_flow(*transport, opened->id, as_bytes(request));
    if (!sent) {
        say("[UDP] send failed: {:#}", sent.error());
        co_await close_flow(*transport, opened->id);
        transport_stop(*transport);
        co_return;
    }

    Bytes collected;
    // The size is checked before each receive, so the last chunk may carry the total past 8192.
    // Silence or a channel error ends the loop, and whatever came so far is still reported, even
    // if it is nothing.
    while (collected.size() <= UDP_HTTP_COLLECT) {
        auto got = co_await with_timeout(opened->rx->async_receive(use_nothrow), UDP_HTTP_CHUNK_WAIT);
        if (!got) break;
        auto [ec, chunk] = std::move(*got);
        if (ec) break;
        collected.insert(collected.end(), chunk.begin(), chunk.end());
    }

    // Invalid bytes are replaced, which can lengthen the text, so the byte count below is taken
    // from the collected data. The replacement also gives utf8_prefix the valid UTF-8 it requires.
    std::string text = utf8_lossy(collected);
    // Without a line feed, find returns npos and substr yields the whole text.
    std::string first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    say("[UDP] received {} bytes, first line: {}", collected.size(), first);
    if (auto at = text.find(TARGET_MARKER); at != std::string::npos) {
        std::string_view rest = std::string_view(text).substr(at);
        say("[UDP] fragment: {}", rest.substr(0, utf8_prefix(rest, FRAGMENT_MAX)));
    }
    co_await close_flow(*transport, opened->id);
    transport_stop(*transport);
}

}  // namespace vyr

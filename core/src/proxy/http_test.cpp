// HTTP as the forward proxy reads it: request heads, their rewrite for the origin, the end of a
// request body, and the rewrite of the answer's head.
#include "proxy/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Skips http_head_length, so each test supplies its own blank line, or leaves it out to imitate a
// head cut at the limit.
ProxyHttpRequest parse(const std::string& head) { return parse_proxy_http_request(text(head)); }

TEST(HttpHead, EndsAtTheFirstBlankLineOrAfterTheLimit) {
    EXPECT_EQ(http_head_length(text("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody")), 27u);
    EXPECT_EQ(http_head_length(text("GET / HTTP/1.1\r\nHost: a\r\n")), std::nullopt);
    EXPECT_EQ(http_head_length(text("\r\n\r\n")), 4u);

    Bytes long_head = text("GET http://a/ HTTP/1.1\r\nX-Pad: ");
    // Pads to exactly 8192 bytes with no blank line, the largest input for which more must still
    // be read.
    long_head.resize(HTTP_HEAD_LIMIT, 'a');
    EXPECT_EQ(http_head_length(long_head), std::nullopt) << "exactly the limit is not yet more than it";
    long_head.push_back('a');
    EXPECT_EQ(http_head_length(long_head), HTTP_HEAD_LIMIT + 1) << "everything read is the head";
    Bytes late_blank = long_head;
    const std::string tail = "\r\n\r\nrest";
    late_blank.insert(late_blank.end(), tail.begin(), tail.end());
    // The blank line starts after 8193 bytes and adds 4, so the head ends at the limit plus 5.
    // This pins down that the search wins over the limit and that "rest" stays outside.
    EXPECT_EQ(http_head_length(late_blank), HTTP_HEAD_LIMIT + 5);
}

// Covers the method in any letter case and the three outcomes for a port: read, unreadable (0) and
// absent (80). A lone "CONNECT" is still a connect request, with an empty host.
TEST(ProxyHttpRequest, ConnectTargetsSplitAtTheLastColon) {
    struct Case {
        std::string line;
        std::string host;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"CONNECT example.org:443 HTTP/1.1", "example.org", 443},
        {"connect example.org:443 HTTP/1.1", "example.org", 443},
        {"CoNnEcT [::1]:8080 HTTP/1.1", "::1", 8080},
        {"CONNECT example.org:https HTTP/1.1", "example.org", 0},
        {"CONNECT example.org:70000 HTTP/1.1", "example.org", 0},
        {"CONNECT example.org:+443 HTTP/1.1", "example.org", 443},
        {"CONNECT example.org HTTP/1.1", "example.org", 80},
        {"CONNECT", "", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The Host field matches none of the targets, which shows that only the request line
        // decides.
        auto req = parse(c.line + "\r\nHost: x\r\n\r\n");
        EXPECT_EQ(req.kind, ProxyHttpRequest::Kind::connect);
        EXPECT_EQ(req.host, c.host);
        EXPECT_EQ(req.port, c.port);
    }
}

// Compares the forwarded head as a whole, so the order is fixed too: request line, Host from the
// target, the client's remaining fields, then Connection.
TEST(ProxyHttpRequest, AbsoluteUrlsBecomeOriginFormWithTheTargetsHostAndConnectionClose) {
    struct Case {
        std::string head;
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string forward;
    };
    // An HTTP/1.0 request goes on as HTTP/1.1. For the port "web" the connection uses 80 while
    // Host keeps the text as sent, and "[::1]" keeps its brackets, unlike the host of a CONNECT.
    const std::vector<Case> cases = {
        {"GET https://example.org/x HTTP/1.0\r\nHost: example.org\r\n\r\n", "example.org", 80, "/x",
         "GET /x HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n"},
        {"GET http://example.org:8080/a/b?c=d HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\n\r\n",
         "example.org", 8080, "/a/b?c=d",
         "GET /a/b?c=d HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        // No Host from the client, or another one: the target's authority is the Host.
        {"GET http://example.org HTTP/1.1\r\n\r\n", "example.org", 80, "/",
         "GET / HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n"},
        {"GET http://b.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", "b.test", 80, "/",
         "GET / HTTP/1.1\r\nHost: b.test\r\nConnection: close\r\n\r\n"},
        {"GET http://example.org:web/ HTTP/1.1\r\n\r\n", "example.org", 80, "/",
         "GET / HTTP/1.1\r\nHost: example.org:web\r\nConnection: close\r\n\r\n"},
        {"GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", "[::1]", 8080, "/",
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n"},
        {"DELETE http://h/r HTTP/1.1\r\n\r\n", "h", 80, "/r", "DELETE /r HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto req = parse(c.head);
        // Asserted, because the fields checked below are filled in completely only for a plain
        // request; the reason is printed to explain a refusal.
        ASSERT_EQ(req.kind, ProxyHttpRequest::Kind::plain) << req.reason;
        EXPECT_EQ(req.host, c.host);
        EXPECT_EQ(req.port, c.port);
        EXPECT_EQ(req.path, c.path);
        EXPECT_EQ(str(req.forward), c.forward);
    }
}

TEST(ProxyHttpRequest, FieldsOfThisHopStayHereAndTheRestGoOnAsSent) {
    // X-Hop is in no fixed list and is dropped only because Connection names it. Authorization and
    // Cookie are meant for the origin and must survive.
    const std::string head =
        "POST http://h:81/p HTTP/1.1\r\n"
        "Host: h:81\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n"
        "Connection: keep-alive, X-Hop\r\n"
        "Keep-Alive: timeout=5\r\n"
        "X-Hop: 1\r\n"
        "TE: trailers\r\n"
        "Upgrade: websocket\r\n"
        "Authorization: Bearer site-token\r\n"
        "Cookie: a=1\r\n"
        "X-Name: caf\xe9\r\n"
        "Content-Length: 4\r\n\r\n";
    auto req = parse(head);
    ASSERT_EQ(req.kind, ProxyHttpRequest::Kind::plain) << req.reason;
    // The byte e9 in X-Name is not valid UTF-8 on its own. It must arrive unchanged, since field
    // lines are copied from the raw bytes and not from decoded text.
    EXPECT_EQ(str(req.forward),
              "POST /p HTTP/1.1\r\nHost: h:81\r\nAuthorization: Bearer site-token\r\nCookie: a=1\r\n"
              "X-Name: caf\xe9\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(req.framing.kind, BodyFraming::Kind::length);
    EXPECT_EQ(req.framing.length, 4u);
}

// Each case places its field lines into the same PUT request and checks three things together:
// whether it is accepted, how its body is delimited, and whether a Content-Length travels on.
TEST(ProxyHttpRequest, TheBodyIsFramedByTransferEncodingElseContentLength) {
    using K = BodyFraming::Kind;
    struct Case {
        std::string fields;
        ProxyHttpRequest::Kind kind;
        K framing;
        std::uint64_t length;
        // Whether the forwarded head still contains the text "Content-Length".
        bool keeps_content_length;
    };
    const auto plain = ProxyHttpRequest::Kind::plain;
    const auto bad = ProxyHttpRequest::Kind::bad;
    // The value 12345678901 does not fit in 32 bits, so it shows that the length is kept in 64.
    // Equal lengths are accepted both as a list and as repeated lines, and a chunked coding may be
    // spelled in any letter case as long as it comes last.
    const std::vector<Case> cases = {
        {"", plain, K::none, 0, false},
        {"Content-Length: 0\r\n", plain, K::length, 0, true},
        {"Content-Length: 12345678901\r\n", plain, K::length, 12345678901u, true},
        {"Content-Length: 5, 5\r\n", plain, K::length, 5, true},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", plain, K::length, 5, true},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", bad, K::none, 0, false},
        {"Content-Length: -1\r\n", bad, K::none, 0, false},
        {"Content-Length: 5x\r\n", bad, K::none, 0, false},
        {"Content-Length: \r\n", bad, K::none, 0, false},
        {"Transfer-Encoding: chunked\r\n", plain, K::chunked, 0, false},
        {"Transfer-Encoding: gzip, CHUNKED\r\n", plain, K::chunked, 0, false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", plain, K::chunked, 0, false},
        // Both: the encoding decides and the length does not travel on.
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", plain, K::chunked, 0, false},
        {"Transfer-Encoding: gzip\r\n", bad, K::none, 0, false},
        {"Transfer-Encoding: chunked, gzip\r\n", bad, K::none, 0, false},
        {" Content-Length: 5\r\n", bad, K::none, 0, false},
        {"Content-Length : 5\r\n", bad, K::none, 0, false},
        {"no colon here\r\n", bad, K::none, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // The fields follow the Host line, so the case that begins with a space reads as a folded
        // continuation of it and is refused for that.
        auto req = parse("PUT http://h/u HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
        ASSERT_EQ(req.kind, c.kind) << req.reason;
        if (c.kind == bad) {
            EXPECT_FALSE(req.reason.empty());
            // A refused request has no framing worth checking, so those columns are only fillers
            // in the bad rows.
            continue;
        }
        EXPECT_EQ(req.framing.kind, c.framing);
        EXPECT_EQ(req.framing.length, c.length);
        EXPECT_EQ(str(req.forward).find("Content-Length") != std::string::npos, c.keeps_content_length);
    }
}

TEST(ProxyHttpRequest, APlainHeadCutAtTheLimitIsRefusedAsTooLarge) {
    std::string head = "GET http://h/big HTTP/1.1\r\nX-Pad: ";
    // Fills the head to 8292 bytes without a blank line, the shape http_head_length hands over
    // once the limit is passed.
    head.append(HTTP_HEAD_LIMIT + 100 - head.size(), 'a');
    EXPECT_EQ(parse(head).kind, ProxyHttpRequest::Kind::too_large);
    // A CONNECT needs only its request line.
    std::string connect = "CONNECT h:443 HTTP/1.1\r\nX-Pad: ";
    connect.append(HTTP_HEAD_LIMIT + 100 - connect.size(), 'a');
    // The same cut does not matter here, because a CONNECT returns before the end of the head is
    // checked.
    EXPECT_EQ(parse(connect).kind, ProxyHttpRequest::Kind::connect);
}

TEST(ProxyHttpRequest, OriginFormAndOtherTargetsAreUnsupported) {
    // In turn: origin form, another scheme, a scheme in upper case (the prefix is compared
    // exactly), an empty request line and a method without a target.
    for (std::string line : {"GET /index.html HTTP/1.1", "GET ftp://h/x HTTP/1.1", "GET HTTP://h/x HTTP/1.1", "",
                             "GET"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(parse(line + "\r\n\r\n").kind, ProxyHttpRequest::Kind::unsupported);
    }
    // The target is kept even for an unsupported request, so that the failure message can name it.
    EXPECT_EQ(parse("GET /index.html HTTP/1.1\r\n\r\n").target, "/index.html");
    // The scheme is accepted here, but nothing stands between "//" and "/x", so the empty host
    // makes the request bad instead of unsupported.
    EXPECT_EQ(parse("GET http:///x HTTP/1.1\r\n\r\n").kind, ProxyHttpRequest::Kind::bad);
}

TEST(ProxyHttpRequest, ARequestLineWithInvalidUtf8StillParses) {
    auto req = parse("GET http://h/\xff HTTP/1.1\r\n\r\n");
    ASSERT_EQ(req.kind, ProxyHttpRequest::Kind::plain);
    // The single byte ff becomes the three bytes ef bf bd, U+FFFD, so the path is altered but the
    // request is not refused.
    EXPECT_EQ(req.path, "/\xef\xbf\xbd");
}

// Checks that the end lies at the same byte whichever way the input is cut up.
TEST(ChunkedBodyEnd, FindsTheEndOfTheBodyHoweverTheBytesArrive) {
    struct Case {
        std::string name;
        std::string body;  // the whole chunked body
    };
    // Size "A" is 10 and "1f" is 31; the blank after "1f" is handled like an extension. In the
    // last case, size 7 covers CRLF, "0", CRLF, CRLF (2 + 1 + 2 + 2), so what looks like the end
    // of a body is still data.
    const std::vector<Case> cases = {
        {"empty", "0\r\n\r\n"},
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"hex sizes and extensions", "A;name=value\r\n0123456789\r\n1f \r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n"},
        {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"},
        {"bare line feeds", "3\nabc\n0\n\n"},
        {"chunk data holding CRLF 0 CRLF", "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n"},
    };
    // A second request right behind the body; not one of its bytes may be counted as body.
    const std::string next = "GET http://other/ HTTP/1.1\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes all = text(c.body + next);
        // Everything at once, then single bytes, so that each state has to survive a call
        // boundary, then threes, which cut line ends in varying places.
        for (std::size_t piece : {all.size(), std::size_t{1}, std::size_t{3}}) {
            ChunkedBodyEnd end;
            std::size_t taken = 0;
            std::string reason;
            // Stepping by a full piece is correct because feed takes all it is given until the
            // body ends, and the loop stops there.
            for (std::size_t at = 0; at < all.size() && !end.done(); at += piece) {
                auto n = end.feed(ByteView(all).subspan(at, std::min(piece, all.size() - at)), reason);
                ASSERT_TRUE(n.has_value()) << reason;
                taken += *n;
            }
            EXPECT_TRUE(end.done());
            // The exact size shows both that the final line end is included and that nothing of
            // the next request is.
            EXPECT_EQ(taken, c.body.size()) << "piece " << piece;
        }
    }
}

TEST(ChunkedBodyEnd, BytesThatCannotBeAChunkedBodyAreAReason) {
    // The cases break different rules: no size digit, data longer than its size, a carriage return
    // without its line feed after data and after a size, a size that needs more than 64 bits, and
    // an extension longer than 4096 bytes.
    for (std::string body : std::vector<std::string>{"x\r\n", "\r\n", "5\r\nhelloX", "3\r\nabc\rX", "0\rX", "10000000000000000\r\n",
                             "3;" + std::string(5000, 'e') + "\r\n"}) {
        // Shortened, because the last case is over 5000 bytes long.
        SCOPED_TRACE(body.substr(0, 20));
        ChunkedBodyEnd end;
        std::string reason;
        // Each body arrives in a single call, so the failure has to come from this one.
        EXPECT_EQ(end.feed(text(body), reason), std::nullopt);
        EXPECT_FALSE(reason.empty());
    }
}

TEST(ResponseHead, LosesThisHopsFieldsAndSaysConnectionClose) {
    struct Case {
        std::string head;
        // Empty when the head must be refused; the rewritten text is then not looked at.
        std::optional<int> status;
        std::string rewritten;
    };
    // X-Trace goes because Connection names it, and the HTTP/1.0 status line keeps its version.
    // "HTTP/1.1 204" has exactly the 12 characters a status line needs at least, while "2000" has
    // a digit where a space must follow.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n", 200,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 404 Not Found\r\nConnection: X-Trace\r\nX-Trace: 1\r\nSet-Cookie: s=1\r\n\r\n", 404,
         "HTTP/1.0 404 Not Found\r\nSet-Cookie: s=1\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.1 204\r\n\r\n", 204, "HTTP/1.1 204\r\nConnection: close\r\n\r\n"},
        // Interim answers go on without the closing field.
        {"HTTP/1.1 100 Continue\r\n\r\n", 100, "HTTP/1.1 100 Continue\r\n\r\n"},
        {"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", std::nullopt, ""},
        {"HTTP/1.1 abc\r\n\r\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto r = rewrite_response_head(text(c.head));
        // Asserted, because the checks below dereference both optionals.
        ASSERT_EQ(r.has_value(), c.status.has_value());
        if (!r) continue;
        EXPECT_EQ(r->status, *c.status);
        EXPECT_EQ(str(r->rewritten), c.rewritten);
    }
}

}  // namespace
}  // namespace vyr

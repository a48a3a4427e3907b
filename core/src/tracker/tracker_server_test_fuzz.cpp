// The tracker's request reader, query helpers, body readers and endpoints fed random and damaged
// requests: each read ends in a request, a wait or a drop, however the bytes were split, and every
// request gets an answer.
#include "tracker/tracker_server.h"
#include "testing/fuzz.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr {
namespace {

using namespace test;

// Every test seeds its own generator from this constant, some with a small offset, so a failing
// round number stands for the same input on the next run.
constexpr std::uint32_t SEED = 0x7ac4'e500;

// Feeds `bytes` in random pieces as the connection does, judging after every piece and once
// more after the peer's end. The outcome that ended the reading, and how many bytes it took.
ReadOutcome read_in_pieces(std::mt19937& rng, const std::string& bytes, std::size_t max_piece, bool close_at_end) {
    std::string received;
    std::size_t at = 0;
    for (;;) {
        // Judging comes before feeding, so the empty buffer is judged too, and the full text is
        // judged once after its last piece before the loop breaks.
        auto outcome = read_request(received, false);
        if (!std::holds_alternative<NeedMore>(outcome)) return outcome;
        if (at == bytes.size()) break;
        // The lower bound of 1 makes every turn advance; the min cuts the last piece, so with 5
        // bytes left a pick of 30 appends 5.
        const std::size_t n = std::min(bytes.size() - at, pick(rng, 1, max_piece));
        received.append(bytes, at, n);
        at += n;
    }
    // Without the close, running out of bytes counts as a wait: the caller learns that the text
    // alone did not finish a request.
    if (!close_at_end) return NeedMore{};
    return read_request(received, true);
}

std::string mutated(std::mt19937& rng, std::string s) {
    // The test:: prefix is needed: the plain name would find this two-argument wrapper first. The
    // fragments aim at line ends, body lengths, broken UTF-8 and query escapes.
    return test::mutated(rng, std::move(s), {"\r\n", "\r\n\r\n", "\n", " ", "Content-Length: 99999999999999999999\r\n",
                                    "content-length:+5\r\n", "CONTENT-LENGTH: 65537\r\n", "Content-Length: -1\r\n",
                                    "\xFF", "\xC3", "%", "%zz", "?secret=", "&node="});
}

const std::string REGISTER_BODY =
    R"({"nodeId":"eeeeeeee-1111-2222-3333-444444444444","host":"1.2.3.4","port":9443,"punch_port":9443,"external_ip":"1.2.3.4","role":"host","secret":null})";

std::string post(std::string_view path, std::string_view body) {
    // The length is counted from the body in bytes, so an undamaged request is complete:
    // {"from":"a","to":"b"} gives Content-Length: 21.
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
}

TEST(TrackerReaderFuzz, AValidRequestReadsTheSameHoweverItIsSplit) {
    std::mt19937 rng(SEED);
    const std::string requests[] = {
        "GET /nodes?secret=a%20b HTTP/1.1\r\nHost: t\r\n\r\n",
        post("/register", REGISTER_BODY),
        post("/punch?secret=x", R"({"from":"a","to":"b"})"),
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string& bytes = requests[round % 3];
        auto whole = read_request(bytes, false);
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(whole));
        // 3 and 40 share no factor, so in each 120 rounds every request meets every maximum piece
        // size from 1 to 40; at 1 it arrives byte by byte. No close is signalled, so the text
        // itself must end the reading.
        auto split = read_in_pieces(rng, bytes, 1 + round % 40, false);
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(split)) << round;
        const auto& a = std::get<HttpRequest>(whole);
        const auto& b = std::get<HttpRequest>(split);
        EXPECT_EQ(a.method, b.method);
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.body, b.body);
    }
}

TEST(TrackerReaderFuzz, NoiseAndDamagedRequestsEndInARequestAWaitOrADrop) {
    std::mt19937 rng(SEED + 1);
    const std::string base[] = {
        "GET /pending?node=eeeeeeee&secret=s HTTP/1.1\r\nHost: t\r\n\r\n",
        post("/register?secret=s", REGISTER_BODY),
        post("/punch", R"({"from":"eeeeeeee-1111-2222-3333-444444444444","to":"x"})"),
    };
    // One tracker demands the secret and one has none. Both live through all rounds, so later
    // requests meet whatever state earlier ones left.
    Tracker tracker(std::string("s"));
    Tracker open_tracker(std::nullopt);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address_v4("127.0.0.1"), 40000);
    for (int round = 0; round < 6000; ++round) {
        // In every 12 rounds three are pure noise, and the other nine damage each of the three
        // base requests three times.
        const std::string bytes = round % 4 == 0 ? noise_text(rng, pick(rng, 0, 300)) : mutated(rng, base[round % 3]);
        auto outcome = read_in_pieces(rng, bytes, 1 + pick(rng, 0, 100), true);
        // Once the peer has closed, the reader never waits for more.
        ASSERT_FALSE(std::holds_alternative<NeedMore>(outcome)) << round;
        if (auto* drop = std::get_if<DropRequest>(&outcome)) {
            EXPECT_FALSE(drop->reason.empty());
            continue;
        }
        const auto& request = std::get<HttpRequest>(outcome);
        EXPECT_TRUE(is_valid_utf8(request.method));
        EXPECT_TRUE(is_valid_utf8(request.path));
        EXPECT_TRUE(is_valid_utf8(request.body));
        // A byte that is not valid UTF-8 may be replaced by U+FFFD, which takes three bytes, so 10
        // received bytes can give a body of at most 30.
        EXPECT_LE(request.body.size(), 3 * bytes.size());
        // Every request gets an answer with a status and a body ("ok" or JSON).
        for (Tracker* t : {&tracker, &open_tracker}) {
            const Answer a = t->handle(request, peer);
            EXPECT_TRUE(a.status == 200 || a.status == 400 || a.status == 403 || a.status == 404) << a.status;
            // The bare text ok is not JSON, so it is exempted before the JSON check.
            if (a.text() != "ok") { EXPECT_TRUE(nlohmann::json::accept(a.text())); }
            EXPECT_TRUE(answer_head(a).ends_with("\r\n\r\n"));
        }
    }
}

TEST(TrackerReaderFuzz, HeadAndBodyLimitsHoldAtTheirEdges) {
    // A head that never ends is dropped once it passes the limit, not before.
    std::string endless(MAX_HEAD_BYTES, 'a');
    EXPECT_TRUE(std::holds_alternative<NeedMore>(read_request(endless, false)));
    endless += 'a';
    EXPECT_TRUE(std::holds_alternative<DropRequest>(read_request(endless, false)));

    // The numbers sit one apart around 65536 and around the largest unsigned 64-bit value, where a
    // careless parse would wrap; the last four are not plain digits.
    const std::string lengths[] = {"65536", "65537", "18446744073709551615", "18446744073709551616",
                                   "99999999999999999999999", "+65536", "-1", "0x10", ""};
    for (const auto& len : lengths) {
        const std::string head = "POST /register HTTP/1.1\r\nContent-Length: " + len + "\r\n\r\n";
        auto outcome = read_request(head, false);
        // Never a wait for more than the limit.
        if (std::holds_alternative<NeedMore>(outcome)) {
            // If the reader chose to wait, a body of the full limit must satisfy it. A length
            // taken as larger than the limit would still be waiting here.
            const auto more = read_request(head + std::string(MAX_BODY_BYTES, 'x'), false);
            EXPECT_FALSE(std::holds_alternative<NeedMore>(more)) << len;
        }
    }
}

TEST(TrackerHelpersFuzz, QueryAndTextHelpersTakeAnyText) {
    std::mt19937 rng(SEED + 2);
    static const char* pieces[] = {"%", "%2", "%25", "%zz", "%C3%A9", "%FF", "&", "=", "?", "secret", "node",
                                   "a", "\xE2\x82", "\xF4\x90\x80\x80", "\xED\xA0\x80", "é"};
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        if (round % 3 == 0) {
            text = noise_text(rng, pick(rng, 0, 40));
        } else {
            // Pieces can join into new escapes, as "%2" and "a" make "%2a". A count of zero leaves
            // the text empty. The raw bytes include a cut-off sequence, a code point above
            // U+10FFFF and a surrogate.
            for (std::size_t i = pick(rng, 0, 12); i > 0; --i) text += pieces[pick(rng, 0, std::size(pieces) - 1)];
        }
        const std::string lossy = utf8_lossy(text);
        EXPECT_TRUE(is_valid_utf8(lossy)) << text;
        if (is_valid_utf8(text)) { EXPECT_EQ(lossy, text); }
        // Decoding turns three characters into one byte, so "%C3%A9" shrinks from 6 to 2 and
        // nothing can grow.
        EXPECT_LE(percent_decode(text).size(), text.size());
        for (const char* name : {"secret", "node"}) {
            if (auto v = query_param(text, name)) { EXPECT_TRUE(is_valid_utf8(*v)); }
        }
    }
}

TEST(TrackerHelpersFuzz, BodyReadersRefuseOrReadDamagedBodies) {
    std::mt19937 rng(SEED + 3);
    for (int round = 0; round < 8000; ++round) {
        const std::string body = round % 5 == 0 ? noise_text(rng, pick(rng, 0, 100))
                                                : mutated(rng, round % 2 ? REGISTER_BODY
                                                                         : std::string(R"({"from":"a","to":"b"})"));
        // Either result is accepted for a damaged body; the call has to return rather than crash.
        auto rec = parse_node_rec(body);
        if (rec) {
            // What was read writes out as JSON again.
            EXPECT_TRUE(nlohmann::json::accept(node_recs_json({*rec})));
        }
        (void)parse_req(body);
    }
    // The deep nesting would exhaust the stack of a parser that recurses without a limit, and the
    // balanced one is refused although its brackets match. The others are a port one above 16
    // bits, a negative one, a number too large for a double, and a repeated member.
    for (const std::string& body : {std::string(200'000, '['), std::string(100'000, '[') + std::string(100'000, ']'),
                                    std::string(R"({"port":65536})"), std::string(R"({"port":-1})"),
                                    std::string(R"({"port":1e999})"), std::string(R"({"from":"a","from":"b","to":"c"})")}) {
        // The message shows 40 characters, since two of these bodies are 200,000 long.
        EXPECT_FALSE(parse_node_rec(body).ok()) << body.substr(0, 40);
        EXPECT_FALSE(parse_req(body).ok()) << body.substr(0, 40);
    }
}

}  // namespace
}  // namespace vyr

// Invite tokens, peer specs and hidden contacts fed random and damaged input: decoding gives a
// token or a reason, never a crash; what decodes encodes back to the same token.
#include "wire/crypto.h"
#include "wire/token.h"
#include "testing/fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr {
namespace {

using namespace test;

// Each random test seeds its own std::mt19937 with this value plus its own offset, so a failing
// round comes back on the next run and draws added to one test leave the others' inputs alone.
constexpr std::uint32_t SEED = 0x70ce'4e11;
const std::string HOST_ID = "dddddddd-1111-2222-3333-444444444444";

// Valid UTF-8 text with a bit of everything JSON must escape.
std::string utf8_text(std::mt19937& rng, std::size_t n) {
    // Each piece is a whole UTF-8 sequence, so no joining of pieces can give invalid text. A lone
    // lead byte here would break that for every caller.
    static const char* pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
                                   "é", "я", "€", "𝄞", "\u2028", "\u00a0", "\u3000", ":", "@"};
    std::string s;
    // Both bounds of pick are inclusive, hence the -1. n counts pieces, not bytes: 40 pieces of
    // "𝄞" make 160 bytes.
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(rng, 0, std::size(pieces) - 1)];
    return s;
}

// The order of the draws is part of the test data: a draw added or moved changes every later token
// for the same seed.
InviteToken random_token(std::mt19937& rng) {
    // Absent in one case of three; otherwise the length may be 0, so the round trip meets both a
    // missing field and one that is present but empty.
    auto opt_text = [&]() -> std::optional<std::string> {
        if (pick(rng, 0, 2) == 0) return std::nullopt;
        return utf8_text(rng, pick(rng, 0, 12));
    };
    auto opt_port = [&]() -> std::optional<std::uint16_t> {
        if (pick(rng, 0, 2) == 0) return std::nullopt;
        // The cast keeps the low 16 bits of the draw, so 0 and 65535 can both come up.
        return static_cast<std::uint16_t>(rng());
    };
    InviteToken t;
    t.type = utf8_text(rng, pick(rng, 0, 5));
    t.tracker_host = opt_text();
    t.tracker_port = opt_port();
    t.peer = opt_text();
    t.secret = opt_text();
    t.port = opt_port();
    t.socks_port = opt_port();
    t.my_id = HOST_ID;
    for (std::size_t i = pick(rng, 0, 3); i > 0; --i) {
        // Initialisers in braces are evaluated left to right, which fixes the order in which the
        // fields take their draws.
        Contact c{utf8_text(rng, pick(rng, 0, 40)), utf8_text(rng, pick(rng, 0, 15)),
                  static_cast<std::uint16_t>(rng()), opt_text()};
        t.contacts.push_back(std::move(c));
    }
    t.exit_node = opt_text();
    // As with the optional texts, no list and a list of zero nodes are separate cases.
    if (pick(rng, 0, 2) != 0) {
        std::vector<std::string> nodes;
        for (std::size_t i = pick(rng, 0, 3); i > 0; --i) nodes.push_back(utf8_text(rng, pick(rng, 0, 8)));
        t.exit_nodes = std::move(nodes);
    }
    return t;
}

// Makes one edit in place, on bytes rather than characters, so it may split a UTF-8 sequence or a
// JSON escape. It can also leave the string as it was, for example when it is empty or is resized
// to its own length.
void mutate(std::mt19937& rng, std::string& s) {
    // Structure marks, numbers beyond the usual types (18446744073709551616 is 2^64), and bad
    // text: the backslash-u entries are escapes for the JSON reader to meet, while the last two
    // are raw bytes that UTF-8 forbids.
    static const char* inserts[] = {"\"", "{", "}", "[", "]", ",", ":", "null", "-1", "1e999",
                                    "18446744073709551616", "\\u0000", "\\ud800", "\xC0\x80", "\xFF"};
    switch (pick(rng, 0, 4)) {
        case 0:
            // Flips a single bit. The empty check matters because size() - 1 would wrap round to a
            // huge index.
            if (!s.empty()) s[pick(rng, 0, s.size() - 1)] ^= static_cast<char>(1u << pick(rng, 0, 7));
            break;
        case 1: s.resize(pick(rng, 0, s.size())); break;
        case 2: s.insert(pick(rng, 0, s.size()), inserts[pick(rng, 0, std::size(inserts) - 1)]); break;
        case 3:
            // The start has to lie inside the string, but a count that runs past the end is cut
            // short by erase.
            if (!s.empty()) s.erase(pick(rng, 0, s.size() - 1), pick(rng, 1, 6));
            break;
        default:
            if (!s.empty()) {
                const std::size_t from = pick(rng, 0, s.size() - 1);
                // substr copies the piece out first, so inserting it into the same string cannot
                // disturb its source.
                s.insert(pick(rng, 0, s.size()), s.substr(from, pick(rng, 1, 30)));
            }
            break;
    }
}

TEST(TokenFuzz, RandomTokensRoundTripThroughTheirText) {
    std::mt19937 rng(SEED);
    for (int round = 0; round < 1500; ++round) {
        const InviteToken t = random_token(rng);
        const std::string text = encode_token(t);
        auto back = decode_token(text);
        // Has to be an assertion that stops the test, since the next line dereferences the result.
        ASSERT_TRUE(back.ok()) << fmt::format("{:#}", back.error()) << "\n" << token_json(t);
        EXPECT_EQ(*back, t) << token_json(t);
    }
}

// The five kinds of input aim at different depths: raw noise at the outer text, encoded noise at
// the JSON reader, damaged JSON at the field checks, damaged token text at the encoding, and
// spaced text at the skipping of white space.
TEST(TokenFuzz, NoiseAndDamagedTokensDecodeOrSayWhy) {
    std::mt19937 rng(SEED + 1);
    InviteToken base = host_token(HOST_ID, "203.0.113.5", 9443, "tracker.example", 443, "s3cret", 9443, 1080);
    // Done before both texts are taken, so the JSON and the encoded token describe the same hidden
    // form that the spaced rounds compare with.
    hide_contacts(base);
    const std::string json = token_json(base);
    const std::string base_text = encode_token(base);
    int spaced = 0;
    int spaced_read = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        switch (round % 5) {
            case 4: {
                // The token's own text with white space put in anywhere: always reads as the token.
                static const char* spaces[] = {" ", "\t", "\r\n", "\n", "\u00a0", "\u3000"};
                for (char c : base_text) {
                    // A chance of 1 in 61 before each character. The one added after the loop
                    // makes sure every such round has some white space.
                    if (pick(rng, 0, 60) == 0) text += spaces[pick(rng, 0, std::size(spaces) - 1)];
                    text += c;
                }
                text += spaces[pick(rng, 0, std::size(spaces) - 1)];
                ++spaced;
                break;
            }
            case 0: text = noise_text(rng, pick(rng, 0, 200)); break;
            case 1: text = base64_encode(as_bytes(noise_text(rng, pick(rng, 0, 200)))); break;
            case 2: {
                std::string doc = json;
                // Damage goes in before the base64 step, so the outer layer stays valid and the
                // document itself is what gets tested.
                for (std::size_t k = pick(rng, 1, 4); k > 0; --k) mutate(rng, doc);
                text = base64_encode(as_bytes(doc));
                break;
            }
            default: {
                text = encode_token(base);
                mutate(rng, text);
                break;
            }
        }
        auto t = decode_token(text);
        if (round % 5 == 4) {
            EXPECT_TRUE(t.ok()) << text;
            if (t) {
                ++spaced_read;
                EXPECT_EQ(*t, base);
            }
        }
        // Refusal is a fine outcome for damaged input, but it must carry a message; the checks
        // below need a token to look at.
        if (!t) {
            EXPECT_FALSE(t.error().message().empty());
            continue;
        }
        EXPECT_EQ(t->v, TOKEN_VERSION);
        EXPECT_EQ(t->my_id.size(), 36u);
        // A decoded token encodes and decodes to itself.
        auto again = decode_token(encode_token(*t));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *t);
        // Opening its contacts never crashes, whatever addr_enc holds.
        InviteToken opened = *t;
        open_contacts(opened);
    }
    // The checks above ran on tokens that read, not only on refusals.
    EXPECT_EQ(spaced_read, spaced);
    // One round in five of 20000.
    EXPECT_EQ(spaced, 4000);
}

TEST(TokenFuzz, FieldsAtTheirExtremesAreRefusedOrKept) {
    const std::string id = "\"" + HOST_ID + "\"";
    // Left without its closing brace, so that each body can add members before the "}" goes on.
    const std::string head = R"({"v":4,"type":"node","my_id":)" + id;
    const char* bodies[] = {
        R"(,"v":4)",                        // duplicate member
        R"(,"port":65536)",
        R"(,"port":-1)",
        R"(,"port":1e999)",
        R"(,"port":18446744073709551616)",
        R"(,"port":1.5)",
        R"(,"contacts":[{"id":"x","ip":"1.2.3.4","port":70000}])",
        R"(,"contacts":[{"id":"x","ip":"1.2.3.4","port":1,"port":2}])",
        R"(,"contacts":[{"id":"x","ip":"1.2.3.4"}])",
        R"(,"contacts":{"id":"x"})",
        R"(,"contacts":[null])",
        R"(,"exit_nodes":[1])",
        R"(,"secret":"\ud800")",
    };
    for (const char* body : bodies) {
        const std::string doc = head + body + "}";
        auto t = decode_token(base64_encode(as_bytes(doc)));
        EXPECT_FALSE(t.ok()) << doc;
    }
    // 260 is 256 + 4, so a version cut to eight bits would pass for the 4 used above; the second
    // value is 2^64 - 1, which turns into -1 in a signed 64-bit integer.
    const std::string v_cases[] = {R"({"v":260,"type":"node","my_id":)" + id + "}",
                                   R"({"v":18446744073709551615,"type":"node","my_id":)" + id + "}"};
    for (const auto& doc : v_cases) { EXPECT_FALSE(decode_token(base64_encode(as_bytes(doc))).ok()) << doc; }

    // Nesting far deeper than any token, open or closed.
    for (const std::string& doc : {std::string(200'000, '['), std::string(100'000, '[') + std::string(100'000, ']'),
                                   head + R"(,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"}) {
        auto t = decode_token(base64_encode(as_bytes(doc)));
        // Either answer is accepted: the point is that decoding returns instead of running out of
        // stack. If it does read, the identifier must have survived.
        if (t) { EXPECT_EQ(t->my_id, HOST_ID); }
    }
}

TEST(TokenFuzz, HiddenContactsOpenOnlyFromWellFormedSealedAddresses) {
    std::mt19937 rng(SEED + 2);
    const std::string secret = "s3cret";
    // Made from the same secret and identifier that the token below carries, so what is sealed
    // here can be opened by open_contacts.
    const Key32 key = derive_address_key(secret, HOST_ID);
    const char* plains[] = {"203.0.113.5:9443", "no colon", ":", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+80",
                            "1.2.3.4:-1", ":80", "[::1]:80", "a:b:c:99"};
    for (int round = 0; round < 3000; ++round) {
        InviteToken t = host_token(HOST_ID, "", 0, std::nullopt, std::nullopt, secret, 9443, 1080);
        std::string enc;
        switch (round % 3) {
            case 0: enc = noise_text(rng, pick(rng, 0, 80)); break;
            case 1: enc = base64_encode(as_bytes(noise_text(rng, pick(rng, 0, 80)))); break;
            default: {
                // One sealed round in seven (14, 35, 56 and so on) holds noise, so the address
                // parser also meets arbitrary text under a valid seal.
                const std::string plain = round % 7 == 0 ? noise_text(rng, pick(rng, 0, 20))
                                                         : std::string(plains[pick(rng, 0, std::size(plains) - 1)]);
                enc = base64_encode(seal(key, as_bytes(plain)));
                break;
            }
        }
        t.contacts[0].addr_enc = enc;
        open_contacts(t);
        const Contact& c = t.contacts[0];
        EXPECT_EQ(c.addr_enc, enc);  // kept, opened or not
        if (c.ip.empty() && c.port == 0) continue;  // still hidden (or opened to ":0")
        // Opened: sealed with the right key, the text before its last ":" is the address and
        // the text after it (a "+" allowed) the port.
        auto plain = open_address(secret, HOST_ID, enc);
        ASSERT_TRUE(plain.has_value()) << enc;
        EXPECT_TRUE(*plain == fmt::format("{}:{}", c.ip, c.port) || *plain == fmt::format("{}:+{}", c.ip, c.port))
            << *plain;
    }
}

TEST(TokenFuzz, PeerSpecsAndSmallTextHelpersTakeAnyText) {
    std::mt19937 rng(SEED + 3);
    // The two broken entries are the opening bytes of U+3000 and U+00A0, which trimming must not
    // take for the whole character. The picks below use a fixed 0 to 7, so they must change along
    // with this list.
    const std::string spaces[] = {" ", "\t", "\u00a0", "\u3000", "\u2028", "\xE3\x80", "\xC2", ""};
    int specs_read = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string spec;
        switch (round % 3) {
            case 0: spec = noise_text(rng, pick(rng, 0, 60)); break;
            case 1: spec = spaces[pick(rng, 0, 7)] + HOST_ID + spaces[pick(rng, 0, 7)] + "@" +
                           spaces[pick(rng, 0, 7)] + utf8_text(rng, pick(rng, 0, 6)) + ":" +
                           noise_text(rng, pick(rng, 0, 3)) + spaces[pick(rng, 0, 7)];
                    break;
            default: spec = HOST_ID + "@1.2.3.4:" + std::to_string(pick(rng, 0, 70000)); break;
        }
        auto t = token_from_peer_spec(spec, std::nullopt, 1080);
        if (round % 3 == 2) {
            // A well-formed spec reads exactly when its port fits in 16 bits.
            const unsigned long port = std::stoul(spec.substr(spec.rfind(':') + 1));
            ASSERT_EQ(t.ok(), port <= 65535) << spec;
            if (t) {
                ++specs_read;
                EXPECT_EQ(t->contacts[0].ip, "1.2.3.4");
                EXPECT_EQ(t->contacts[0].port, port);
                EXPECT_EQ(t->my_id, HOST_ID);
            }
        }
        if (t) {
            // Checked for all three kinds of spec, and as an assertion because contacts[0] is read
            // next.
            ASSERT_EQ(t->contacts.size(), 1u);
            EXPECT_EQ(t->my_id.size(), 36u);
            EXPECT_FALSE(t->contacts[0].ip.empty());
            EXPECT_EQ(t->port, t->contacts[0].port);
        }
        // trim gives a piece of its input.
        const std::string_view trimmed = trim(spec);
        // The view points into spec, so comparing addresses shows that trimming ran past neither
        // end, even on a cut-off character.
        EXPECT_GE(trimmed.data(), spec.data());
        EXPECT_LE(trimmed.data() + trimmed.size(), spec.data() + spec.size());
        (void)parse_decimal_u16(spec);
        (void)normalize_short_code(spec);
        EXPECT_LE(short_id(spec).size(), 8u);
    }
    // About 65536 / 70001 of the 6666 well-formed specs: the checks on read specs did run.
    EXPECT_GT(specs_read, 5500);
}

}  // namespace
}  // namespace vyr

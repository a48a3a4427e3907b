/*
 * Exercises the token functions through their public interface: decoding, exact JSON output,
 * hiding and opening contacts, peer specs, short codes and the small text helpers. Decoding inputs
 * are mostly JSON documents written by hand and wrapped by b64, so they can hold mistakes that
 * encode_token would not produce. Tables of cases cover accepted and refused input, while separate
 * tests compare whole tokens or whole JSON texts. Errors are compared as chains, the outer message
 * followed by its causes, so rewording a message in the code means changing it here too.
 */
#include "wire/token.h"

#include "wire/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr {
namespace {

// Exactly 36 bytes, the length decode_token and token_from_peer_spec insist on.
const std::string ID = "11111111-2222-3333-4444-555555555555";
// Given to extra contacts, whose id need not match the token's own.
const std::string OTHER_ID = "99999999-8888-7777-6666-555555555555";

// Wraps any text without checking it, so broken JSON and invalid UTF-8 can reach the decoder.
std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// A failed decode marks the test as failed and returns an empty string, so the caller's comparison
// still runs and fails as well.
std::string decoded_json(const std::string& token_text) {
    auto bytes = base64_decode(token_text);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A well-formed token JSON with `extra` spliced in after "v" (and "v" replaced when `v` is given).
std::string token_doc(std::string_view extra = "", std::string_view v = "4") {
    // `extra` lands straight after the version number, so it has to begin with a comma. `v` is
    // pasted in as raw JSON, which lets a case pass "\"4\"" for a string or 4.0 for a fraction.
    // Doubled braces are literal ones for fmt.
    return fmt::format(
        R"({{"v":{}{},"type":"node","tracker_host":null,"tracker_port":null,"peer":"{}","secret":null,)"
        R"("port":9443,"socks_port":10500,"my_id":"{}","contacts":[{{"id":"{}","ip":"10.0.0.1","port":9443}}],)"
        R"("exit_node":null,"exit_nodes":null}})",
        v, extra, ID, ID, ID);
}

// --- decoding ---

struct DecodeCase {
    // Printed with a failure to tell the rows apart.
    const char* name;
    std::string text;
    std::string error;  // empty: decodes; otherwise the start of the error chain
};

TEST(DecodeToken, AcceptsAndRejectsAsTheTableSays) {
    const std::string good = b64(token_doc());
    // Ends with a line break as well, because each piece gets one, the last included.
    std::string wrapped;
    for (std::size_t i = 0; i < good.size(); i += 64) wrapped += good.substr(i, 64) + "\r\n";
    // Base64 needs "=" only when the byte count is not a multiple of 3. One blank is added when it
    // is, so that there is padding for the next step to strip.
    std::string padded_doc = token_doc();
    while (padded_doc.size() % 3 == 0) padded_doc += ' ';  // JSON allows trailing blanks
    std::string missing_pad = b64(padded_doc);
    while (missing_pad.back() == '=') missing_pad.pop_back();

    // Rows go roughly in the order of the decoder's stages: base64, UTF-8, JSON, then version and
    // identifier. Empty text is valid base64 for zero bytes, so it fails only as JSON. The row
    // with Cyrillic letters passes because 18 letters of two bytes each make the 36 bytes that are
    // counted.
    const DecodeCase cases[] = {
        {"plain", good, ""},
        {"line breaks every 64 chars", wrapped, ""},
        {"spaces and tabs around", "  \t" + good + " \n", ""},
        {"unicode spaces inside", good.substr(0, 10) + "\u00a0\u3000\u2028" + good.substr(10), ""},
        {"unknown key", b64(token_doc(R"(,"relay":[1,2,{"x":null}])")), ""},
        {"null secret and no contacts",
         b64(fmt::format(R"({{"v":4,"type":"node","secret":null,"my_id":"{}"}})", ID)), ""},
        {"missing final padding", missing_pad, "token is not valid base64: "},
        {"url-safe alphabet", std::string(good).replace(4, 1, "-"), "token is not valid base64: "},
        {"not utf8", b64("{\"v\":4,\"type\":\"\xff\"}"), "token payload is not utf8: "},
        {"duplicate v", b64(token_doc(R"(,"v":4)")), "token json is invalid: duplicate key \"v\""},
        {"duplicate key inside a contact",
         b64(fmt::format(R"({{"v":4,"type":"node","my_id":"{}","contacts":[{{"id":"a","ip":"","port":0,"port":1}}]}})", ID)),
         "token json is invalid: duplicate key \"port\""},
        {"v of 256", b64(token_doc("", "256")), "token json is invalid: v: 256 is out of range 0..255"},
        {"v negative", b64(token_doc("", "-4")), "token json is invalid: v: "},
        {"v as text", b64(token_doc("", "\"4\"")), "token json is invalid: v: expected an unsigned integer"},
        {"v as fraction", b64(token_doc("", "4.0")), "token json is invalid: v: "},
        {"port 70000",
         b64(fmt::format(R"({{"v":4,"type":"node","port":70000,"my_id":"{}"}})", ID)),
         "token json is invalid: port: 70000 is out of range 0..65535"},
        {"contact port 70000",
         b64(fmt::format(R"({{"v":4,"type":"node","my_id":"{}","contacts":[{{"id":"a","ip":"b","port":70000}}]}})", ID)),
         "token json is invalid: contacts[0].port: 70000 is out of range 0..65535"},
        {"contact without ip",
         b64(fmt::format(R"({{"v":4,"type":"node","my_id":"{}","contacts":[{{"id":"a","port":1}}]}})", ID)),
         "token json is invalid: contacts[0].ip: missing"},
        {"missing type", b64(fmt::format(R"({{"v":4,"my_id":"{}"}})", ID)), "token json is invalid: type: missing"},
        {"missing v", b64(fmt::format(R"({{"type":"node","my_id":"{}"}})", ID)), "token json is invalid: v: missing"},
        {"my_id null", b64(R"({"v":4,"type":"node","my_id":null})"), "token json is invalid: my_id: "},
        {"array document", b64("[4]"), "token json is invalid: expected an object, got array"},
        {"trailing text", b64(token_doc() + "x"), "token json is invalid: "},
        {"empty text", "", "token json is invalid: "},
        {"v of 3", b64(token_doc("", "3")), "unsupported token version: 3 (expected 4)"},
        {"missing my_id", b64(R"({"v":4,"type":"node"})"), "token my_id must be 36 chars, got 0"},
        {"short my_id", b64(R"({"v":4,"type":"node","my_id":"abc"})"), "token my_id must be 36 chars, got 3"},
        {"my_id counted in bytes", b64(R"({"v":4,"type":"node","my_id":"яяяяяяяяяяяяяяяяяя"})"), ""},
    };
    // An accepted bad token stops the whole test, since there would be no error to read. A wrong
    // message only marks the row, and later rows still run.
    for (const auto& c : cases) {
        auto r = decode_token(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().chain());
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // Only the start is compared, which leaves the wording of deeper causes to the JSON
            // and base64 code.
            EXPECT_EQ(r.error().chain().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().chain();
        }
    }
}

// The table compares beginnings only and would not notice a cause added after these two messages,
// so here the whole chain must match.
TEST(DecodeToken, ExactErrorsForVersionAndIdentifierHaveNoCause) {
    auto v3 = decode_token(b64(token_doc("", "3")));
    ASSERT_FALSE(v3.ok());
    EXPECT_EQ(v3.error().chain(), "unsupported token version: 3 (expected 4)");
    auto no_id = decode_token(b64(R"({"v":4,"type":"node","contacts":[]})"));
    ASSERT_FALSE(no_id.ok());
    EXPECT_EQ(no_id.error().chain(), "token my_id must be 36 chars, got 0");
}

// Every key is present with a value that differs from its default. The first contact is hidden and
// the second has a null addr_enc, which must read as absent.
TEST(DecodeToken, ReadsEveryField) {
    auto r = decode_token(b64(fmt::format(
        R"({{"v":4,"type":"node","tracker_host":"t.example","tracker_port":8080,"peer":"{0}",)"
        R"("secret":"s","port":1,"socks_port":2,"my_id":"{0}","contacts":[{{"id":"{0}","ip":"","port":0,)"
        R"("addr_enc":"QUJD"}},{{"id":"b","ip":"[::1]","port":3,"addr_enc":null}}],"exit_node":"e","exit_nodes":["x","y"]}})",
        ID)));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const InviteToken& t = *r;
    EXPECT_EQ(t.v, 4);
    EXPECT_EQ(t.type, "node");
    EXPECT_EQ(t.tracker_host, "t.example");
    EXPECT_EQ(t.tracker_port, 8080);
    EXPECT_EQ(t.peer, ID);
    EXPECT_EQ(t.secret, "s");
    EXPECT_EQ(t.port, 1);
    EXPECT_EQ(t.socks_port, 2);
    EXPECT_EQ(t.my_id, ID);
    ASSERT_EQ(t.contacts.size(), 2u);
    // Still hidden although the token has a secret: decoding does not open contacts.
    EXPECT_EQ(t.contacts[0], (Contact{ID, "", 0, "QUJD"}));
    EXPECT_EQ(t.contacts[1], (Contact{"b", "[::1]", 3, std::nullopt}));
    EXPECT_EQ(t.exit_node, "e");
    EXPECT_EQ(t.exit_nodes, (std::vector<std::string>{"x", "y"}));
}

// The nullable members, "contacts" among them, may be left out altogether; only "v", "type" and a
// 36-byte "my_id" are needed.
TEST(DecodeToken, AbsentOptionalKeysGiveNullsAndAnEmptyContactList) {
    auto r = decode_token(b64(fmt::format(R"({{"v":4,"type":"node","my_id":"{}"}})", ID)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tracker_host, std::nullopt);
    EXPECT_EQ(r->tracker_port, std::nullopt);
    EXPECT_EQ(r->secret, std::nullopt);
    EXPECT_EQ(r->port, std::nullopt);
    EXPECT_TRUE(r->contacts.empty());
    EXPECT_EQ(r->exit_nodes, std::nullopt);
}

// --- encoding ---

TEST(EncodeToken, HostTokenWithoutSecretIsTheExactCompactJson) {
    // The contact's port and the token's port are both 9443 here, so this test would not notice if
    // the two were swapped.
    InviteToken t = host_token(ID, "203.0.113.5", 9443, "tracker.example", 8080, std::nullopt, 9443, 10500);
    hide_contacts(t);  // no secret: nothing to hide
    const std::string expected = fmt::format(
        R"({{"v":4,"type":"node","tracker_host":"tracker.example","tracker_port":8080,"peer":"{0}",)"
        R"("secret":null,"port":9443,"socks_port":10500,"my_id":"{0}",)"
        R"("contacts":[{{"id":"{0}","ip":"203.0.113.5","port":9443}}],"exit_node":null,"exit_nodes":null}})",
        ID);
    EXPECT_EQ(decoded_json(encode_token(t)), expected);
    // Checked directly as well, so a failure shows whether the JSON or the base64 around it is at
    // fault.
    EXPECT_EQ(token_json(t), expected);
}

TEST(EncodeToken, HostTokenWithSecretHidesItsContact) {
    InviteToken t = host_token(ID, "203.0.113.5", 9443, std::nullopt, std::nullopt, "net-secret", 9443, 10500);
    hide_contacts(t);
    ASSERT_EQ(t.contacts.size(), 1u);
    ASSERT_TRUE(t.contacts[0].addr_enc.has_value());
    // The sealed text is copied from the token itself, so this pins where addr_enc stands and that
    // ip and port are blank, not what sealing produces.
    const std::string expected = fmt::format(
        R"({{"v":4,"type":"node","tracker_host":null,"tracker_port":null,"peer":"{0}",)"
        R"("secret":"net-secret","port":9443,"socks_port":10500,"my_id":"{0}",)"
        R"("contacts":[{{"id":"{0}","ip":"","port":0,"addr_enc":"{1}"}}],"exit_node":null,"exit_nodes":null}})",
        ID, *t.contacts[0].addr_enc);
    EXPECT_EQ(decoded_json(encode_token(t)), expected);
}

TEST(EncodeToken, RoundTripsAndEscapesTexts) {
    // Holds a quote, a backslash, a newline, a control character and Cyrillic letters. The first
    // four must be escaped, while the letters must appear as they are.
    InviteToken t = host_token(ID, "[::1]", 1, "h", 2, std::string("q\"b\\s\n\x01 адрес"), 3, 4);
    t.exit_nodes = std::vector<std::string>{"a"};
    std::string text = encode_token(t);
    EXPECT_NE(decoded_json(text).find(R"("secret":"q\"b\\s\n\u0001 адрес")"), std::string::npos)
        << decoded_json(text);
    auto back = decode_token(text);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    // Compares all members, so a field that is written but not read back, or the reverse, shows up
    // here.
    EXPECT_EQ(*back, t);
}

// --- hiding and opening ---

TEST(HiddenContacts, HideThenOpenRestoresTheAddress) {
    // The IPv6 address has colons of its own. Its sealed text "[2001:db8::1]:40123" comes back
    // right only if it is split at the last colon.
    for (std::string ip : {"203.0.113.5", "[2001:db8::1]"}) {
        InviteToken t = host_token(ID, ip, 40123, std::nullopt, std::nullopt, "net-secret", 9443, 10500);
        hide_contacts(t);
        EXPECT_EQ(t.contacts[0].ip, "");
        EXPECT_EQ(t.contacts[0].port, 0);
        // Goes through the text form, so the blank ip, the zero port and addr_enc must survive
        // encoding before the contact is opened.
        auto decoded = decode_token(encode_token(t));
        ASSERT_TRUE(decoded.ok());
        open_contacts(*decoded);
        EXPECT_EQ(decoded->contacts[0].ip, ip);
        EXPECT_EQ(decoded->contacts[0].port, 40123);
        EXPECT_EQ(decoded->contacts[0].addr_enc, t.contacts[0].addr_enc);  // kept
    }
}

// Two ways not to open: a secret that does not fit, and no secret at all, where open_contacts
// returns before looking at any contact.
TEST(HiddenContacts, AWrongSecretLeavesTheContactHidden) {
    InviteToken t = host_token(ID, "203.0.113.5", 40123, std::nullopt, std::nullopt, "net-secret", 9443, 10500);
    hide_contacts(t);
    InviteToken other = t;
    other.secret = "other-secret";
    open_contacts(other);
    EXPECT_EQ(other.contacts[0].ip, "");
    EXPECT_EQ(other.contacts[0].port, 0);
    InviteToken none = t;
    none.secret.reset();
    open_contacts(none);
    EXPECT_EQ(none.contacts[0].ip, "");
}

TEST(HiddenContacts, OnlyVisibleContactsAreHiddenAndOnlyHiddenOnesOpened) {
    // The secret is an empty string, not an absent one, so hiding and opening are both active.
    InviteToken t = host_token(ID, "203.0.113.5", 1, std::nullopt, std::nullopt, "", 9443, 10500);
    t.contacts.push_back(Contact{OTHER_ID, "", 0, std::nullopt});                     // no address
    t.contacts.push_back(Contact{OTHER_ID, "", 0, "not base64!"});                    // unopenable
    // This and the next row are sealed with the token's own secret and the contact's own id, so
    // they get past opening and fail later: one has no colon, the other a port above 65535.
    t.contacts.push_back(Contact{OTHER_ID, "", 0, seal_address("", OTHER_ID, "no-colon")});
    t.contacts.push_back(Contact{OTHER_ID, "", 0, seal_address("", OTHER_ID, "1.2.3.4:+70000")});
    t.contacts.push_back(Contact{OTHER_ID, "5.6.7.8", 5, seal_address("", OTHER_ID, "1.2.3.4:9")});
    const InviteToken before = t;
    hide_contacts(t);
    EXPECT_TRUE(t.contacts[0].addr_enc.has_value());  // an empty secret still hides
    // Starts at 1 because only contact 0 is meant to change.
    for (std::size_t i = 1; i < t.contacts.size(); ++i) EXPECT_EQ(t.contacts[i], before.contacts[i]) << i;

    open_contacts(t);
    EXPECT_EQ(t.contacts[0].ip, "203.0.113.5");
    EXPECT_EQ(t.contacts[0].port, 1);
    // The same contacts again after opening: each failed attempt must leave no partial ip or port
    // behind.
    for (std::size_t i = 1; i < t.contacts.size(); ++i) EXPECT_EQ(t.contacts[i], before.contacts[i]) << i;

    // Opening is laxer about the port than about the address: "+77" parses as 77, while the blanks
    // around the ip are kept as sealed.
    t.contacts.push_back(Contact{OTHER_ID, "", 0, seal_address("", OTHER_ID, " 1.2.3.4 :+77")});
    open_contacts(t);
    EXPECT_EQ(t.contacts.back().ip, " 1.2.3.4 ");  // not trimmed
    EXPECT_EQ(t.contacts.back().port, 77);
}

// --- peer specs ---

TEST(PeerSpec, ConvertsOrFailsAsTheTableSays) {
    // An error ending in ": " is a beginning that a cause must follow; any other one is the full
    // text.
    struct Case {
        std::string spec;
        std::string error;  // empty: converts
        std::string ip;
        std::uint16_t port;
    };
    // Port 0 and a host name are both accepted, since only the number's form and range are checked
    // and the address only has to be non-empty. "abc" fails for its missing "@" before its length
    // is looked at.
    const Case cases[] = {
        {ID + "@1.2.3.4:9443", "", "1.2.3.4", 9443},
        {"  " + ID + "  @  1.2.3.4  :  +9443  ", "", "1.2.3.4", 9443},
        {ID + "@[::1]:9443", "", "[::1]", 9443},
        {ID + "@host.example:0", "", "host.example", 0},
        {ID + "@1.2.3.4:65535", "", "1.2.3.4", 65535},
        {ID + "1.2.3.4:9443", "peer spec must be ID@IP:PORT", "", 0},
        {ID + "@1.2.3.4", "peer address must be IP:PORT", "", 0},
        {ID + "@1.2.3.4:", "bad peer port: ", "", 0},
        {ID + "@1.2.3.4:70000", "bad peer port: ", "", 0},
        {ID + "@1.2.3.4:+", "bad peer port: ", "", 0},
        {ID + "@1.2.3.4:-1", "bad peer port: ", "", 0},
        {ID + "@1.2.3.4:94x3", "bad peer port: ", "", 0},
        {ID + "@:9443", "peer ip is empty", "", 0},
        {ID + "@  :9443", "peer ip is empty", "", 0},
        {"abc@1.2.3.4:9443", "peer id must be 36 chars, got 3", "", 0},
        {"abc", "peer spec must be ID@IP:PORT", "", 0},
    };
    for (const auto& c : cases) {
        auto r = token_from_peer_spec(c.spec, std::nullopt, 10500);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.spec << ": " << r.error().chain();
            // Fatal, because the next line reads element 0.
            ASSERT_EQ(r->contacts.size(), 1u);
            EXPECT_EQ(r->contacts[0], (Contact{ID, c.ip, c.port, std::nullopt})) << c.spec;
            // The port of the spec goes into the token as well as into its contact.
            EXPECT_EQ(r->port, c.port);
        } else {
            ASSERT_FALSE(r.ok()) << c.spec;
            std::string chain = r.error().chain();
            if (c.error.ends_with(": ")) {
                EXPECT_EQ(chain.substr(0, c.error.size()), c.error) << c.spec;
                EXPECT_GT(chain.size(), c.error.size()) << c.spec;  // the parser's reason follows
            } else {
                EXPECT_EQ(chain, c.error) << c.spec;
            }
        }
    }
}

// Shows that one identifier fills "peer", "my_id" and the contact's "id", and that port 7000
// appears twice while socks_port comes from the argument.
TEST(PeerSpec, BuildsTheWholeToken) {
    auto r = token_from_peer_spec(ID + "@10.1.2.3:7000", std::string("s"), 10777);
    ASSERT_TRUE(r.ok());
    const std::string expected = fmt::format(
        R"({{"v":4,"type":"node","tracker_host":null,"tracker_port":null,"peer":"{0}","secret":"s",)"
        R"("port":7000,"socks_port":10777,"my_id":"{0}","contacts":[{{"id":"{0}","ip":"10.1.2.3","port":7000}}],)"
        R"("exit_node":null,"exit_nodes":null}})",
        ID);
    EXPECT_EQ(token_json(*r), expected);
    auto back = decode_token(encode_token(*r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *r);
}

// --- short codes and small helpers ---

TEST(ShortCode, IsTrimmedUpperCasedAndLosesOnePrefix) {
    // The prefix counts only at the start and with its dash, so "xVYR-1" and "vyrab" keep all
    // their letters. Trimming comes first, otherwise the blanks before "vyr-" would hide it.
    const std::pair<const char*, const char*> cases[] = {
        {"  vyr-ab12c ", "AB12C"}, {"AB12C", "AB12C"},   {"\tVyR-x\n", "X"},
        {"VYR-VYR-Q", "VYR-Q"},    {"vyrab", "VYRAB"},   {"", ""},
        {"xVYR-1", "XVYR-1"},      {"ab12c", "AB12C"},
        {"\xC2\xA0VYR-ab12c\xE2\x80\x83", "AB12C"},  // pasted with a no-break and an em space
    };
    for (const auto& [typed, code] : cases) EXPECT_EQ(normalize_short_code(typed), code) << typed;
}

TEST(TextHelpers, TrimAndParse) {
    // Unicode spaces go from both ends, but the one between the letters stays.
    EXPECT_EQ(trim("\u3000 a b \u00a0\n"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(short_id(ID), "11111111");
    // Shorter than 8 characters, so it must come back whole and not read past the end.
    EXPECT_EQ(short_id("abc"), "abc");
    EXPECT_EQ(*parse_decimal_u16("+65535"), 65535);
    EXPECT_EQ(*parse_decimal_u16("007"), 7);
    // Blanks are refused because the parser does not trim; token_from_peer_spec does that before
    // calling it. "-0" fails on its sign even though its value would fit.
    for (const char* bad : {"", "+", "65536", " 1", "1 ", "0x10", "-0", "++1"}) {
        EXPECT_FALSE(parse_decimal_u16(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace vyr

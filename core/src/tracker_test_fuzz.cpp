// The tracker client's JSON readers fed random and damaged answers: a list or a reason, never a
// crash, and what reads writes back to the same list.
#include "tracker.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr {
namespace {

// A fixed seed makes a failing round come up again on the next run with the same standard library,
// so it can be debugged.
constexpr std::uint32_t SEED = 0x7ac4'c11e;

// Both ends are included, so a caller that wants an index passes size() - 1 and must first rule
// out an empty string.
std::size_t pick(std::mt19937& rng, std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// The cast keeps the low byte of each draw, so NUL bytes and bytes that are not valid UTF-8 turn
// up as well.
std::string noise(std::mt19937& rng, std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Applies one to three edits in a row, each to the result of the one before, so the text may
// already be empty when a later edit runs.
std::string mutated(std::mt19937& rng, std::string s) {
    static const char* inserts[] = {"\"", "{", "}", "[", "]", ",", ":", "null", "-1", "1e999", "65536",
                                    "18446744073709551616", "\\u0000", "\\ud800", "\xC0\x80", "\xFF", "true"};
    for (std::size_t k = pick(rng, 1, 3); k > 0; --k) {
        switch (pick(rng, 0, 3)) {
            case 0:
                // Flips a single bit, which leaves the rest of the document intact and gets the
                // damage past the first characters of the parser.
                if (!s.empty()) s[pick(rng, 0, s.size() - 1)] ^= static_cast<char>(1u << pick(rng, 0, 7));
                break;
            // Cuts the tail off; a draw equal to the size leaves the text as it was.
            case 1: s.resize(pick(rng, 0, s.size())); break;
            case 2: s.insert(pick(rng, 0, s.size()), inserts[pick(rng, 0, std::size(inserts) - 1)]); break;
            default:
                if (!s.empty()) {
                    // Copies a slice of up to 60 bytes to another place, which can repeat members
                    // or brackets. substr stops at the end of the text, so the slice may be
                    // shorter than drawn.
                    const std::size_t from = pick(rng, 0, s.size() - 1);
                    s.insert(pick(rng, 0, s.size()), s.substr(from, pick(rng, 1, 60)));
                }
                break;
        }
    }
    return s;
}

// Between them the two entries have each optional field once set and once absent, so the round
// trip covers both forms.
const std::vector<NodeInfo> NODES = {
    {"1.2.3.4", 9443, "eeeeeeee-1111-2222-3333-444444444444", 9443, "1.2.3.4", "host", std::nullopt},
    {"5.6.7.8", 1, "ffffffff-1111-2222-3333-444444444444", std::nullopt, std::nullopt, std::nullopt, "full-cone"},
};
const std::vector<PendingPunch> PENDING = {{"eeeeeeee-1111-2222-3333-444444444444", "1.2.3.4", 40000},
                                           {"x", "::1", 1}};

TEST(TrackerClientFuzz, DamagedNodeAndPendingListsReadOrSayWhy) {
    std::mt19937 rng(SEED);
    const std::string nodes = node_list_json(NODES);
    const std::string pending = pending_list_json(PENDING);
    // The undamaged lists must survive the round trip first, since the loop builds its damaged
    // texts from them.
    ASSERT_EQ(*parse_node_list(nodes), NODES);
    ASSERT_EQ(*parse_pending_list(pending), PENDING);
    for (int round = 0; round < 8000; ++round) {
        // Of every ten rounds, 0 and 5 are pure noise, the other odd ones damage the node list and
        // the other even ones the pending list. Both readers get every text, so each also sees the
        // other's format.
        const std::string text = round % 5 == 0 ? noise(rng, pick(rng, 0, 120))
                                                : mutated(rng, round % 2 ? nodes : pending);
        auto n = parse_node_list(text);
        if (n) {
            // Read lists write out and read back to themselves.
            auto again = parse_node_list(node_list_json(*n));
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, *n);
        } else {
            EXPECT_FALSE(n.error().message().empty());
        }
        auto p = parse_pending_list(text);
        if (p) {
            auto again = parse_pending_list(pending_list_json(*p));
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(*again, *p);
        }
        (void)parse_json_strict(text);
    }
}

// A case fails only if both readers accept the text; one of them may read it, as the entry with
// just "from" and "ip" allows for.
TEST(TrackerClientFuzz, ExtremeAndDeepDocumentsAreRefused) {
    const std::string cases[] = {
        std::string(200'000, '['),
        std::string(100'000, '[') + std::string(100'000, ']'),
        "[" + std::string(50'000, '{') ,
        R"([{"host":"h","port":65536}])",
        R"([{"host":"h","port":-1}])",
        R"([{"host":"h","port":1e999}])",
        R"([{"host":"h","port":18446744073709551616}])",
        R"([{"host":"h","host":"i"}])",
        R"([{"a":{"b":1,"b":2}}])",
        R"([{"from":"a","ip":"b"}])",
        R"([{"from":"a","ip":"b","punch_port":1.0}])",
        "[] []",
        "",
    };
    for (const auto& text : cases) {
        // Keeps a failure message short when the case is 200,000 brackets long.
        const auto shown = text.substr(0, 40);
        EXPECT_FALSE(parse_node_list(text).ok() && parse_pending_list(text).ok()) << shown;
    }
    // Nested arrays inside an ignored member still read, without running out of stack.
    const std::string deep_member = R"([{"host":"h","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]";
    auto n = parse_node_list(deep_member);
    ASSERT_TRUE(n.ok()) << fmt::format("{:#}", n.error());
    EXPECT_EQ((*n)[0].host, "h");
}

}  // namespace
}  // namespace vyr

// The tracker client's JSON readers fed random and damaged answers: a list or a reason, never a
// crash, and what reads writes back to the same list.
#include "tracker/json_fields.h"
#include "tracker/tracker.h"
#include "testing/fuzz.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vyr {
namespace {

using namespace test;

constexpr std::uint32_t SEED = 0x7ac4'c11e;

std::string mutated(std::mt19937& rng, std::string s) {
    return test::mutated(rng, std::move(s), {"\"", "{", "}", "[", "]", ",", ":", "null", "-1", "1e999", "65536",
                                    "18446744073709551616", "\\u0000", "\\ud800", "\xC0\x80", "\xFF", "true"});
}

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
    ASSERT_EQ(*parse_node_list(nodes), NODES);
    ASSERT_EQ(*parse_pending_list(pending), PENDING);
    for (int round = 0; round < 8000; ++round) {
        const std::string text = round % 5 == 0 ? noise_text(rng, pick(rng, 0, 120))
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

TEST(TrackerClientFuzz, EachReaderTakesOrRefusesExtremeDocuments) {
    // Each document with the verdict of each reader: does the node list read it, does the
    // pending list read it.
    struct Case {
        std::string text;
        bool nodes_read;
        bool pending_reads;
    };
    const Case cases[] = {
        {std::string(200'000, '['), false, false},
        {std::string(100'000, '[') + std::string(100'000, ']'), false, false},
        {"[" + std::string(50'000, '{'), false, false},
        {R"([{"host":"h","port":65536}])", false, false},
        {R"([{"host":"h","port":-1}])", false, false},
        {R"([{"host":"h","port":1e999}])", false, false},
        {R"([{"host":"h","port":18446744073709551616}])", false, false},
        {R"([{"host":"h","port":1.0}])", false, false},
        {R"([{"host":"h","punch_port":65536}])", false, false},
        {R"([{"host":1}])", false, false},
        {R"([{"host":"h","host":"i"}])", false, false},
        {R"([{"a":{"b":1,"b":2}}])", false, false},
        {R"([{"host":"h","port":65535}])", true, false},
        {R"([{"from":"a","ip":"b"}])", true, false},
        {R"([{"from":"a","ip":"b","punch_port":1.0}])", false, false},   // punch_port is read by both
        {R"([{"from":"a","ip":"b","punch_port":65536}])", false, false},
        {R"([{"from":"a","ip":"b","punch_port":65535}])", true, true},
        {"[]", true, true},
        {"[] []", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const auto shown = c.text.substr(0, 40);
        EXPECT_EQ(parse_node_list(c.text).ok(), c.nodes_read) << shown;
        EXPECT_EQ(parse_pending_list(c.text).ok(), c.pending_reads) << shown;
    }
    // Nested arrays inside an ignored member still read, without running out of stack.
    const std::string deep_member = R"([{"host":"h","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]";
    auto n = parse_node_list(deep_member);
    ASSERT_TRUE(n.ok()) << fmt::format("{:#}", n.error());
    EXPECT_EQ((*n)[0].host, "h");
}

}  // namespace
}  // namespace vyr

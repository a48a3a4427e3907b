// Punch requests a host collects from the tracker: one punching task per address however often it
// is asked for, and a bounded number of addresses punched at once. A real tracker process and a
// real host process.
#include "testing/test_support.h"
#include "tracker/tracker.h"
#include "testing/own_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;

const std::string HOST_ID = "55555555-3333-4444-5555-666666666666";

// Counts matching lines, not occurrences: a line that holds the text twice adds one.
std::size_t count_lines(const test::Child& child, const std::string& part) {
    auto lines = child.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Polls every 20 ms until at least n lines match. More than n also passes, so a test that needs an
// exact number calls count_lines afterwards.
bool wait_for_count(const test::Child& child, const std::string& part, std::size_t n, std::chrono::seconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (count_lines(child, part) >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for lines that arrived during the final sleep before the deadline.
    return count_lines(child, part) >= n;
}

class AutoPunch : public ::testing::Test {
protected:
    void SetUp() override {
        const auto tracker_port = test::free_tcp_port();
        tracker_ = std::make_unique<test::Child>(std::vector<std::string>{
            test::core_path(), "--mode", "tracker", "--port", std::to_string(tracker_port)});
        // A failed assertion here returns from SetUp with host_ still null, which is why TearDown
        // checks both pointers.
        ASSERT_TRUE(tracker_->wait_for("[TRACKER] listening on", 10s)) << tracker_->text();
        base_ = fmt::format("127.0.0.1:{}", tracker_port);
        host_ = std::make_unique<test::Child>(std::vector<std::string>{
            test::core_path(), "--mode", "host", "--port", std::to_string(test::free_udp_port()), "--node-id",
            HOST_ID, "--tracker-host", base_, "--no-reflexive", "--pending-period-ms", "100"});
        // ask_punch names the host to the tracker by its id, so no test body starts before the
        // host reports its registration.
        ASSERT_TRUE(host_->wait_for("[TRACKER] registered on " + base_, 20s)) << host_->text();
    }
    void TearDown() override {
        if (host_) host_->interrupt();
        if (tracker_) tracker_->interrupt();
    }

    // A guest registered with its punch address on loopback (nobody listens there).
    std::string guest(int i) {
        RegisterBody body;
        body.nodeId = fmt::format("{:08}-2222-3333-4444-555555555555", i);
        body.host = "127.0.0.1";
        body.port = 9443;
        body.punch_port = static_cast<std::uint16_t>(20000 + i);
        body.external_ip = "127.0.0.1";
        body.role = "guest";
        EXPECT_TRUE(test::run_on_own_runtime(tracker_register(base_, body)).ok());
        return body.nodeId;
    }
    void ask_punch(const std::string& from) {
        auto asked = test::run_on_own_runtime(tracker_punch(base_, std::nullopt, from, HOST_ID));
        // The message is built only when the expectation fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(asked.ok()) << fmt::format("{:#}", asked.error());
    }

    std::unique_ptr<test::Child> tracker_;
    std::unique_ptr<test::Child> host_;
    std::string base_;
};

TEST_F(AutoPunch, ARepeatedRequestForAnAddressStartsNoSecondPunching) {
    const std::string id = guest(1);
    for (std::size_t round = 1; round <= 3; ++round) {
        ask_punch(id);
        // Waiting for one more line each round makes the host take the requests one by one; each
        // is announced, repeated or not.
        ASSERT_TRUE(wait_for_count(*host_, "[AUTO-PUNCH] " + id + " -> 127.0.0.1:20001", round, 10s))
            << host_->text();
    }
    EXPECT_EQ(count_lines(*host_, "[PUNCH] punching 127.0.0.1:20001 (signal-triggered)"), 1u) << host_->text();
}

TEST_F(AutoPunch, AtMostThirtyTwoAddressesArePunchedAtOnce) {
    std::vector<std::string> ids;
    // One guest more than the limit: indexes 0 to 32, with ports 20000 to 20032.
    for (int i = 0; i < 33; ++i) ids.push_back(guest(i));
    // In rounds the tracker keeps whole (it holds sixteen requests for one host).
    for (std::size_t first = 0; first < ids.size(); first += 11) {
        std::size_t last = std::min(first + 11, ids.size());
        for (std::size_t i = first; i < last; ++i) ask_punch(ids[i]);
        // The count is cumulative, so the rounds wait for 11, 22 and 33 lines. The refused address
        // must be announced too, or the last wait would fail.
        ASSERT_TRUE(wait_for_count(*host_, " -> 127.0.0.1:", last, 15s)) << host_->text();
    }
    // Naming port 20032 relies on the host taking guest 32's request last, in the order asked.
    EXPECT_TRUE(host_->wait_for("[AUTO-PUNCH] 32 addresses punched already, 127.0.0.1:20032 is not", 5s))
        << host_->text();
    EXPECT_EQ(count_lines(*host_, "[PUNCH] punching "), 32u);
}

}  // namespace
}  // namespace vyr

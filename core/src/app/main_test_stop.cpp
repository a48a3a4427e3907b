// One stop request (Ctrl-C or SIGTERM) ends the whole node process with exit status 0, in every
// serving mode, the side host of --serve-host included, and also while a mode is still starting.
#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vyr {
namespace {

using namespace std::chrono_literals;

const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const std::string HOST_ID = "33333333-2222-3333-4444-555555555555";

struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string ready;  // the line after which the stop request is sent
    int signal_number;
};

// A guest that keeps punching towards a peer that never answers, so only a stop ends it.
std::vector<std::string> punching_guest(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--peer", fmt::format("{}@127.0.0.1:{}", HOST_ID, test::free_udp_port()),
                                     "--node-id", GUEST_ID, "--punch-timeout", "120"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> serving_guest() {
    return punching_guest({"--serve-host", "--serve-port", std::to_string(test::free_udp_port())});
}

TEST(CoreStop, OneStopRequestEndsTheWholeProcessWithStatusZero) {
    const auto host = [] {
        return std::vector<std::string>{"--mode", "host", "--port", std::to_string(test::free_udp_port()),
                                        "--node-id", HOST_ID, "--no-reflexive"};
    };
    const auto tracker = [] {
        return std::vector<std::string>{"--mode", "tracker", "--port", std::to_string(test::free_tcp_port())};
    };
    const std::string host_ready = "[HOST] ready to accept PUNCH_REQ and UDP-SYN";
    // Ctrl-C, the stop request of a console on every system.
    std::vector<Case> cases = {
        {"host, Ctrl-C", host(), host_ready, SIGINT},
        {"tracker, Ctrl-C", tracker(), "[TRACKER] listening on", SIGINT},
        {"guest, Ctrl-C", punching_guest(), "[PEER] direct connect", SIGINT},
        {"guest with side host, Ctrl-C", serving_guest(), host_ready, SIGINT},
        // The side host has only just been announced; it may still be binding or asking STUN.
        {"guest with side host still starting, Ctrl-C", serving_guest(), "[HOST] --serve-host", SIGINT},
    };
#ifndef _WIN32
    // SIGTERM, a service manager's stop request: Windows has no such signal to send a process.
    const std::vector<Case> terminated = {
        {"host, SIGTERM", host(), host_ready, SIGTERM},
        {"tracker, SIGTERM", tracker(), "[TRACKER] listening on", SIGTERM},
        {"guest, SIGTERM", punching_guest(), "[PEER] direct connect", SIGTERM},
        {"guest with side host, SIGTERM", serving_guest(), host_ready, SIGTERM},
        {"guest with side host still starting, SIGTERM", serving_guest(), "[HOST] --serve-host", SIGTERM},
    };
    cases.insert(cases.end(), terminated.begin(), terminated.end());
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), test::core_path());
        test::Child core(argv);
        ASSERT_TRUE(core.wait_for(c.ready, 30s)) << core.text();
        EXPECT_EQ(core.stop(c.signal_number, 15s), 0) << core.text();
        // Stopping is not a failure of the tracker's listener.
        EXPECT_EQ(core.text().find("[TRACKER] error"), std::string::npos) << core.text();
    }
}

}  // namespace
}  // namespace vyr

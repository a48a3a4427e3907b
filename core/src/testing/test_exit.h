// A TCP exit for tests: the server end of stream sessions. It answers the client's HELLO with its
// own, opens the target of every OPEN, relays the target's bytes back as sealed DATA frames, ends
// a flow with CLOSE when the target ends, treats the client's CLOSE as the end of the flow, and
// answers PING with PONG.
//
// Also built as the program `vyr_test_exit PORT NODE_ID [SECRET]`, which listens on 127.0.0.1 and
// prints one line, "vyr_test_exit listening on 127.0.0.1:{port} (node {id})", once it accepts.
#pragma once

#include "base/error.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

struct TestExitOptions {
    std::string node_id;                // 36 bytes
    std::optional<std::string> secret;  // checks and signs HELLO when set
};

class TestExit {
public:
    // Listens on `listen` (port 0 picks one) and serves sessions on `ex` until stop().
    static Result<std::shared_ptr<TestExit>> start(const asio::any_io_executor& ex,
                                                   const asio::ip::tcp::endpoint& listen,
                                                   TestExitOptions options);
    ~TestExit();

    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    // Sessions whose HELLO was answered so far.
    std::size_t sessions_accepted() const { return state_->sessions_accepted; }
    // Every OPEN target text received, in order.
    std::vector<std::string> targets() const;
    // Ends every open session (the clients see their connection close). Safe from any thread.
    void close_sessions();
    // Stops accepting and ends every session. Safe from any thread.
    void stop();

    struct Session;
    struct State {
        TestExitOptions options;
        std::atomic<std::size_t> sessions_accepted{0};
        mutable std::mutex m;  // guards the two lists below
        std::vector<std::string> targets;
        std::vector<std::weak_ptr<Session>> sessions;
    };

private:
    TestExit() = default;
    std::shared_ptr<State> state_;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vyr

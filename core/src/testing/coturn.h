// coturn on loopback for the relay tests: STUN and TURN with long-term credentials (user "vyr",
// a fresh password), relaying to loopback peers, on a free port. Tests skip without coturn.
#pragma once

#include "net/turn.h"
#include "testing/test_support.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vyr::test {

struct Coturn {
    std::uint16_t port = free_udp_port();
    std::string password = "pw-" + to_hex(ByteView(generate_keypair().public_key.data(), 6));
    std::unique_ptr<Child> child;

    Coturn() {
        child = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            fmt::format("--listening-port={}", port), "--lt-cred-mech", "--realm=vyr.test",
            fmt::format("--user=vyr:{}", password), "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli",
            "--no-tcp-relay", "--log-file=stdout", "--simple-log", fmt::format("--pidfile=/tmp/vyr-turn-{}.pid", port),
            fmt::format("--db=/tmp/vyr-turn-{}.db", port)});
        // coturn says nothing when its UDP listener is up; the client's retransmissions cover
        // the moment it takes.
    }
    ~Coturn() {
        child.reset();
        std::error_code ec;
        std::filesystem::remove(fmt::format("/tmp/vyr-turn-{}.db", port), ec);
    }
    TurnUrl url(std::string pass) const { return TurnUrl{"vyr", std::move(pass), "127.0.0.1", port}; }
    // The --relay text with the right password.
    std::string relay_arg() const { return fmt::format("turn://vyr:{}@127.0.0.1:{}", password, port); }
};

inline bool have_coturn() { return std::filesystem::exists("/usr/bin/turnserver"); }

}  // namespace vyr::test

// Fixtures shared by the guest tests: the node as a host or a tracker, small loopback servers
// (HTTP target, fake tracker, fake STUN) and token helpers.
#pragma once

#include "wire/crypto.h"
#include "wire/frame.h"
#include "wire/protocol.h"
#include "testing/test_support.h"
#include "wire/token.h"

#include <asio.hpp>
#include <gtest/gtest.h>


#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vyr::guest_test {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

inline const std::string HOST_ID = "33333333-3333-4444-5555-666666666666";
inline const std::string OTHER_ID = "99999999-3333-4444-5555-666666666666";
inline const std::string GUEST_ID = "22222222-3333-4444-5555-666666666666";  // the node's default id
inline const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

inline std::vector<std::string> core(std::vector<std::string> args) {
    args.insert(args.begin(), test::core_path());
    return args;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

// The lines that start with `prefix`.
inline std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

// A token for one visible contact at 127.0.0.1:port, naming `peer` as its host when given.
inline InviteToken contact_token(std::uint16_t port, std::optional<std::string> peer = HOST_ID) {
    InviteToken t;
    t.type = "node";
    t.my_id = HOST_ID;
    t.peer = std::move(peer);
    t.contacts.push_back(Contact{HOST_ID, "127.0.0.1", port, std::nullopt});
    return t;
}

// A UDP port that takes datagrams and never answers (a host that does not exist yet).
struct SilentUdp {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(LOOPBACK, 0)};
    std::uint16_t port() const { return socket.local_endpoint().port(); }
};

// `vyr_core --mode host` on loopback that answers any guest's punch; its token once printed.
struct HostProcess {
    std::uint16_t port = test::free_udp_port();
    std::unique_ptr<test::Child> child;
    std::string token;

    HostProcess() {
        child = std::make_unique<test::Child>(core({"--mode", "host", "--no-register", "--accept-any-punch",
                                                    "--advertise", "127.0.0.1", "--port", std::to_string(port),
                                                    "--node-id", HOST_ID, "--no-reflexive"}));
        auto line = child->wait_for("[TOKEN] ey", 15s);
        if (!line) throw std::runtime_error("host did not start:\n" + child->text());
        token = line->substr(8);
    }
};

// `vyr_core --mode tracker` on a free port.
struct TrackerProcess {
    std::uint16_t port = test::free_tcp_port();
    std::unique_ptr<test::Child> child;

    explicit TrackerProcess(std::vector<std::string> extra = {}) {
        auto argv = core({"--mode", "tracker", "--port", std::to_string(port)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<test::Child>(argv);
        if (!child->wait_for("[TRACKER] listening", 10s))
            throw std::runtime_error("tracker did not start:\n" + child->text());
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// One HTTP/1.1 exchange over plain TCP; the whole answer (head and body).
inline std::string http_exchange(std::uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& body = {}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(LOOPBACK, port));
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port);
    if (!body.empty() || method == "POST")
        req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    req += "\r\n" + body;
    asio::write(s, asio::buffer(req));
    std::string answer;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return answer;
}

// A TCP server on loopback that answers every connection with `reply(request)` once the request
// head is in, then closes. Records the requests.
class TcpServer {
public:
    explicit TcpServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
        acceptor_.listen();
        thread_ = std::thread([this] { loop(); });
    }
    ~TcpServer() {
        stop_ = true;
        std::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    void loop() {
        while (!stop_) {
            std::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec || stop_) continue;
            std::string req;
            asio::read_until(s, asio::dynamic_buffer(req), "\r\n\r\n", ec);
            {
                std::lock_guard lock(m_);
                requests_.push_back(req);
            }
            asio::write(s, asio::buffer(reply_(req)), ec);
            s.shutdown(tcp::socket::shutdown_send, ec);
            // Drain until the peer closes (at most 2 s), so the close is orderly.
            std::array<char, 4096> buf;
            s.non_blocking(true, ec);
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < until) {
                s.read_some(asio::buffer(buf), ec);
                if (ec == asio::error::would_block) {
                    std::this_thread::sleep_for(10ms);
                } else if (ec) {
                    break;
                }
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(LOOPBACK, 0)};
    std::function<std::string(const std::string&)> reply_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A STUN server on loopback that answers every Binding Request with the sender's address.
class FakeStun {
public:
    FakeStun() {
        socket_.non_blocking(true);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeStun() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    void loop() {
        while (!stop_) {
            std::array<std::uint8_t, 512> buf;
            udp::endpoint from;
            std::error_code ec;
            auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block) std::this_thread::sleep_for(5ms);
            if (ec || n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
            std::array<std::uint8_t, 32> r{};
            r[0] = 0x01;
            r[1] = 0x01;
            r[3] = 12;
            std::copy(buf.begin() + 4, buf.begin() + 20, r.begin() + 4);  // cookie and transaction
            r[20] = 0x00;
            r[21] = 0x20;
            r[23] = 8;
            r[25] = 0x01;
            const std::uint16_t port = from.port() ^ 0x2112;
            r[26] = port >> 8;
            r[27] = port & 0xff;
            const auto ip = from.address().to_v4().to_bytes();
            const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
            for (int i = 0; i < 4; ++i) r[28 + i] = ip[i] ^ cookie[i];
            socket_.send_to(asio::buffer(r), from, 0, ec);
        }
    }

    asio::io_context io_;
    udp::socket socket_{io_, udp::endpoint(LOOPBACK, 0)};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The next datagram on a loopback socket within `window`, or nothing.
inline std::optional<Bytes> receive_within(udp::socket& s, std::chrono::milliseconds window) {
    s.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        Bytes buf(1500);
        udp::endpoint from;
        std::error_code ec;
        auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) {
            buf.resize(n);
            return buf;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// "[PUNCH] Success peer=ID key=<8 hex digits>": the key's fingerprint, never the key itself.
inline std::optional<std::string> success_fingerprint(const std::string& line, const std::string& peer) {
    static const std::regex re(R"(\[PUNCH\] Success peer=(\S+) key=([0-9a-f]{8}))");
    std::smatch m;
    if (!std::regex_match(line, m, re) || m[1] != peer) return std::nullopt;
    return m[2].str();
}

}  // namespace vyr::guest_test

// Plain blocking TCP on loopback, for tests that talk to a server the way an outside client
// does, or stand in for a client or server themselves, from their own threads. Built on Asio's
// synchronous calls, so the same test runs on Linux and on Windows.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::test {

class RawTcp {
public:
    RawTcp() = default;
    // Connected to 127.0.0.1:port; connected() says whether that worked. A receive buffer size
    // (SO_RCVBUF) other than 0 is set before connecting, so it also bounds the window offered.
    explicit RawTcp(std::uint16_t port, int receive_buffer = 0) {
        asio::error_code ec;
        if (receive_buffer > 0) {
            socket_.open(asio::ip::tcp::v4(), ec);
            if (!ec) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
        }
        if (!ec) socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        // A writer thread and a reader thread may share the socket. Its descriptor is made
        // non-blocking here, once (the blocking calls still block: Asio waits for readiness), so
        // that no later operation flips that mode while the other thread's runs.
        if (!ec) socket_.native_non_blocking(true, ec);
        if (ec) socket_.close(ec);
    }
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    bool connected() const { return socket_.is_open(); }
    asio::ip::tcp::socket& socket() { return socket_; }

    // The whole text; false when the connection failed first (the peer may have closed already).
    bool send(std::string_view bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    void end_sending() {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    // Both directions ended: a reader blocked on this connection, here or at the peer, wakes.
    void shut() {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }

    // True when something (bytes, the end or a reset) arrives within `wait`: a wait on the
    // socket's own context, run for at most that long and then cancelled. A wait that ends in an
    // error (Windows reports a reset so) leaves the error to the next read: the wait itself is a
    // read of no bytes there, and under wine it takes the reset, after which the socket reads as
    // a clean end.
    bool readable_within(std::chrono::milliseconds wait) {
        bool ready = false;
        socket_.async_wait(asio::ip::tcp::socket::wait_read, [&](asio::error_code ec) {
            ready = ec != asio::error::operation_aborted;
            if (ready && ec) failed_ = true;
        });
        io_.restart();
        if (io_.run_for(wait) == 0) {
            asio::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
        }
        return ready;
    }

    // What one read brings: some bytes (> 0), 0 at a clean end of stream, -1 on an error (a reset).
    std::ptrdiff_t read_some(char* out, std::size_t size) {
        if (failed_) return -1;
        asio::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(out, size), ec);
        if (ec == asio::error::eof) return 0;
        if (ec) return -1;
        return static_cast<std::ptrdiff_t>(n);
    }

    // Everything until the peer ends the stream or `wait` passes without anything arriving.
    struct Seen {
        std::string bytes;
        bool closed = false;  // the peer ended the connection (by a clean end or a reset)
    };
    Seen receive(std::chrono::milliseconds wait) {
        Seen seen;
        char buf[4096];
        while (readable_within(wait)) {
            const auto n = read_some(buf, sizeof buf);
            if (n <= 0) {
                seen.closed = true;
                break;
            }
            seen.bytes.append(buf, static_cast<std::size_t>(n));
        }
        return seen;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
    bool failed_ = false;  // a wait ended in an error: every read from now on fails
};

// A listening socket on 127.0.0.1 (an ephemeral port) whose blocking accept() a thread waits in;
// stop() ends that wait. A receive buffer size other than 0 is inherited by every connection
// it accepts.
class RawListener {
public:
    explicit RawListener(int backlog = 16, int receive_buffer = 0) : acceptor_(io_) {
        acceptor_.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen(backlog);
        port_ = acceptor_.local_endpoint().port();
    }
    std::uint16_t port() const { return port_; }

    // Takes the next connection into `into` (not yet connected); false once stopped.
    bool accept(RawTcp& into) {
        asio::error_code ec;
        acceptor_.accept(into.socket(), ec);
        if (stopped_) {
            into.socket().close(ec);
            return false;
        }
        return !ec;
    }
    // Ends a wait in accept(), now and from then on. A connection of its own wakes the waiter:
    // closing the socket under a blocked accept wakes it on Windows, not on Linux.
    void stop() {
        stopped_ = true;
        RawTcp wake(port_);
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace vyr::test

#include "testing/test_exit.h"

#include "wire/crypto.h"
#include "wire/frame.h"
#include "proxy/mux.h"
#include "wire/protocol.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <map>

namespace vyr {

namespace {

using asio::ip::tcp;

constexpr auto HELLO_WAIT = std::chrono::seconds(5);
constexpr std::size_t SESSION_READ_CHUNK = 16384;
constexpr std::size_t TARGET_READ_CHUNK = CHUNK;

std::uint8_t code(Type t) { return static_cast<std::uint8_t>(t); }

}  // namespace

// One flow of a session: the target connection and the client's bytes on their way to it.
struct ExitTarget {
    ExitTarget(const asio::any_io_executor& ex) : socket(ex), up(make_channel<Bytes>(ex)) {}
    tcp::socket socket;
    std::shared_ptr<ByteChannel> up;  // an empty message ends the flow
    std::uint32_t seq = 0;            // next DATA sequence number towards the client
};

// Everything of one session runs on its strand, so its table needs no lock.
struct TestExit::Session {
    Session(Strand s, tcp::socket sock)
        : strand(s), socket(std::move(sock)), writer(strand) {}
    Strand strand;
    tcp::socket socket;
    AsyncMutex writer;
    Key32 key{};
    std::map<std::uint32_t, std::shared_ptr<ExitTarget>> flows;
};

namespace {

using Session = TestExit::Session;

void drain(ByteChannel& ch) {
    while (ch.try_receive([](asio::error_code, Bytes) {})) {
    }
}

awaitable<bool> write_frame(Session& s, const Bytes& frame) {
    auto guard = co_await AsyncLockGuard::acquire(s.writer);
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(frame), use_nothrow);
    co_return !ec;
}

// Removes the flow when it is still this target's; true when this call removed it.
bool forget(Session& s, std::uint32_t id, const std::shared_ptr<ExitTarget>& t) {
    auto it = s.flows.find(id);
    if (it == s.flows.end() || it->second != t) return false;
    s.flows.erase(it);
    return true;
}

// Client to target. Ends on the client's CLOSE (end marker) and closes the target then.
awaitable<void> target_up(std::shared_ptr<Session> s, std::uint32_t id, std::shared_ptr<ExitTarget> t) {
    for (;;) {
        auto [ec, chunk] = co_await t->up->async_receive(use_nothrow);
        if (ec || chunk.empty()) break;
        auto [wec, n] = co_await asio::async_write(t->socket, asio::buffer(chunk), use_nothrow);
        if (wec) {
            if (forget(*s, id, t)) (void)co_await write_frame(*s, encode_frame(code(Type::CLOSE), id, 0));
            break;
        }
    }
    asio::error_code ignored;
    t->socket.shutdown(tcp::socket::shutdown_both, ignored);
    t->socket.close(ignored);
    drain(*t->up);
}

// Target to client: sealed DATA frames, then CLOSE when the target ends.
awaitable<void> target_down(std::shared_ptr<Session> s, std::uint32_t id, std::shared_ptr<ExitTarget> t) {
    std::array<std::uint8_t, TARGET_READ_CHUNK> buf;
    for (;;) {
        auto [ec, n] = co_await t->socket.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        Bytes frame = encode_frame(code(Type::DATA), id, t->seq++, seal(s->key, ByteView(buf.data(), n)));
        if (!co_await write_frame(*s, frame)) break;
    }
    if (forget(*s, id, t)) {
        (void)co_await write_frame(*s, encode_frame(code(Type::CLOSE), id, 0));
        co_await t->up->async_send(asio::error_code{}, Bytes{}, use_nothrow);
    }
}

awaitable<void> run_target(std::shared_ptr<Session> s, std::uint32_t id, std::shared_ptr<ExitTarget> t,
                           std::string target) {
    const auto colon = target.rfind(':');
    std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string("0") : target.substr(colon + 1);

    tcp::resolver resolver(s->strand);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_nothrow);
    asio::error_code cec = rec;
    if (!rec) std::tie(cec, std::ignore) = co_await asio::async_connect(t->socket, results, use_nothrow);
    if (cec) {
        if (forget(*s, id, t)) (void)co_await write_frame(*s, encode_frame(code(Type::CLOSE), id, 0));
        drain(*t->up);
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (target_up(s, id, t) && target_down(s, id, t));
}

// Waits (at most 5 s) for the client's HELLO frame; the bytes after it stay in the decoder.
awaitable<std::optional<Frame>> read_hello(Session& s, FrameDecoder& decoder) {
    const auto deadline = Clock::now() + HELLO_WAIT;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        while (auto f = decoder.next())
            if (f->type == code(Type::HELLO)) co_return f;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return std::nullopt;
        auto r = co_await with_timeout(s.socket.async_read_some(asio::buffer(buf), use_nothrow), left);
        if (!r) co_return std::nullopt;
        auto [ec, n] = *r;
        if (ec) co_return std::nullopt;
        decoder.feed(ByteView(buf.data(), n));
    }
}

awaitable<void> serve_session(std::shared_ptr<TestExit::State> state, std::shared_ptr<Session> s) {
    FrameDecoder decoder;
    auto hello = co_await read_hello(*s, decoder);
    if (!hello) co_return;
    const KeyPair keys = generate_keypair();
    auto accepted = hello_accept(hello->payload, keys, state->options.node_id, state->options.secret);
    if (!accepted) co_return;
    s->key = accepted->key;
    auto own = hello_new(state->options.node_id, keys.public_key, state->options.secret);
    if (!own) co_return;
    if (!co_await write_frame(*s, encode_frame(code(Type::HELLO), 0, 0, hello_encode(*own)))) co_return;
    ++state->sessions_accepted;

    std::vector<std::uint8_t> buf(SESSION_READ_CHUNK);
    for (;;) {
        while (auto f = decoder.next()) {
            switch (static_cast<Type>(f->type)) {
            case Type::OPEN: {
                std::string target(f->payload.begin(), f->payload.end());
                {
                    std::lock_guard lock(state->m);
                    state->targets.push_back(target);
                }
                auto t = std::make_shared<ExitTarget>(s->strand);
                s->flows[f->a] = t;
                spawn(s->strand, run_target(s, f->a, t, std::move(target)));
                break;
            }
            case Type::DATA: {
                auto plain = open(s->key, f->payload);
                auto it = s->flows.find(f->a);
                if (!plain || plain->empty() || it == s->flows.end()) break;
                auto up = it->second->up;
                co_await up->async_send(asio::error_code{}, std::move(*plain), use_nothrow);
                break;
            }
            case Type::CLOSE: {
                auto it = s->flows.find(f->a);
                if (it == s->flows.end()) break;
                auto t = it->second;
                s->flows.erase(it);
                co_await t->up->async_send(asio::error_code{}, Bytes{}, use_nothrow);
                break;
            }
            case Type::PING:
                (void)co_await write_frame(*s, encode_frame(code(Type::PONG), f->a, f->b));
                break;
            default:
                break;
            }
        }
        auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        decoder.feed(ByteView(buf.data(), n));
    }

    // The session is over: every target goes with it.
    asio::error_code ignored;
    s->socket.close(ignored);
    for (auto& [id, t] : s->flows) {
        t->socket.close(ignored);
        t->up->try_send(asio::error_code{}, Bytes{});
    }
    s->flows.clear();
}

awaitable<void> accept_loop(std::shared_ptr<TestExit::State> state, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto strand = new_strand(acceptor->get_executor());
        auto [ec, socket] = co_await acceptor->async_accept(strand, use_nothrow);
        if (ec) {
            if (!acceptor->is_open()) co_return;
            continue;
        }
        auto session = std::make_shared<Session>(strand, std::move(socket));
        {
            std::lock_guard lock(state->m);
            std::erase_if(state->sessions, [](auto& w) { return w.expired(); });
            state->sessions.push_back(session);
        }
        spawn(strand, serve_session(state, session));
    }
}

}  // namespace

Result<std::shared_ptr<TestExit>> TestExit::start(const asio::any_io_executor& ex, const tcp::endpoint& listen,
                                                  TestExitOptions options) {
    std::shared_ptr<TestExit> exit(new TestExit());
    exit->state_ = std::make_shared<State>();
    exit->state_->options = std::move(options);
    // The acceptor is used on its strand only: by the accept loop, and by stop() to close it.
    const auto strand = new_strand(ex);
    exit->acceptor_ = std::make_shared<tcp::acceptor>(strand);
    asio::error_code ec;
    auto& a = *exit->acceptor_;
    a.open(listen.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(listen, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) exit->endpoint_ = a.local_endpoint(ec);
    if (ec) return Error::from(ec).context(fmt::format("test exit listen {}", address_text(listen)));
    spawn(strand, accept_loop(exit->state_, exit->acceptor_));
    return exit;
}

TestExit::~TestExit() { stop(); }

std::vector<std::string> TestExit::targets() const {
    std::lock_guard lock(state_->m);
    return state_->targets;
}

void TestExit::close_sessions() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(state_->m);
        for (auto& w : state_->sessions)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) {
        asio::post(s->strand, [s] {
            asio::error_code ignored;
            s->socket.shutdown(tcp::socket::shutdown_both, ignored);
            s->socket.close(ignored);
        });
    }
}

void TestExit::stop() {
    if (acceptor_) {
        asio::post(acceptor_->get_executor(), [a = acceptor_] {
            asio::error_code ignored;
            a->close(ignored);
        });
    }
    close_sessions();
}

}  // namespace vyr

#include "net/batch.h"

#include "base/platform.h"

#include <algorithm>
#include <cstring>

namespace vyr {

DatagramReader::DatagramReader(udp::socket& socket, bool coalesce, Clock::duration turn_every)
    : socket_(socket), turn_every_(turn_every) {
    coalescing_ = coalesce && platform::enable_receive_coalescing(socket_);
    const std::size_t slot_size = coalescing_ ? platform::COALESCED_MAX : SLOT_SIZE;
    const std::size_t count = coalescing_ ? COALESCED_SLOTS : platform::DATAGRAM_BATCH;
    storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(slot_size * count);
    slots_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        slots_[i].buffer = std::span<std::uint8_t>(storage_.get() + i * slot_size, slot_size);
    }
    // Linux coalesces at most 64 datagrams into one run (more would still fit: the list grows).
    datagrams_.reserve(coalescing_ ? count * 64 : count);
}

std::size_t DatagramReader::cut(std::size_t slots) {
    datagrams_.clear();
    for (std::size_t s = 0; s < slots; ++s) {
        const auto& slot = slots_[s];
        const std::uint8_t* p = slot.buffer.data();
        if (slot.segment == 0) {
            datagrams_.push_back({ByteView(p, slot.size), s});
            continue;
        }
        ++runs_seen_;
        for (std::size_t at = 0; at < slot.size; at += slot.segment) {
            datagrams_.push_back({ByteView(p + at, std::min(slot.segment, slot.size - at)), s});
        }
    }
    return datagrams_.size();
}

awaitable<std::pair<std::error_code, std::size_t>> DatagramReader::next() {
    if constexpr (platform::WAIT_THEN_TAKE) {
        if (Clock::now() - last_turn_ >= turn_every_) {
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            last_turn_ = Clock::now();
        }
        for (;;) {
            std::error_code ec;
            const auto n = platform::receive_queued(socket_, slots_, ec);
            if (n > 0 || ec) co_return std::pair{ec, cut(n)};
            auto [wec] = co_await socket_.async_wait(udp::socket::wait_read, use_nothrow);
            last_turn_ = Clock::now();
            if (wec) co_return std::pair{wec, std::size_t{0}};
        }
    } else {
        auto& first = slots_[0];
        // The receive completes through the scheduler, after whatever else is ready: a turn each time.
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(first.buffer.data(), first.buffer.size()), first.from, use_nothrow);
        if (ec) {
            if (!platform::is_oversized_datagram(ec)) co_return std::pair{ec, std::size_t{0}};
            n = 0;  // dropped
        }
        first.size = n;
        first.segment = 0;
        std::error_code more_ec;
        const auto more = platform::receive_queued(socket_, std::span(slots_).subspan(1), more_ec);
        co_return std::pair{more_ec, cut(1 + more)};
    }
}

void Replies::add(ByteView bytes, const udp::endpoint& to) {
    if (bytes.size() > MAX_REPLY) {
        flush();  // keeps the order of the answers
        asio::error_code ignored;
        socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
        return;
    }
    // Only the held answers leave here; the ACK lists keep collecting until they fill or are
    // flushed.
    if (count_ == out_.size()) send_held();
    auto& slot = bytes_[count_];
    std::memcpy(slot.data(), bytes.data(), bytes.size());
    out_[count_] = platform::DatagramOut{slot.data(), bytes.size(), to};
    ++count_;
}

Replies::PendingList& Replies::list_of(std::uint32_t flow, const udp::endpoint& to) {
    for (std::size_t i = 0; i < list_count_; ++i) {
        if (lists_[i].flow == flow && lists_[i].to == to) return lists_[i];
    }
    if (list_count_ == lists_.size()) send_lists();
    auto& list = lists_[list_count_++];
    list.to = to;
    list.flow = flow;
    list.count = 0;
    list.floor.reset();
    return list;
}

void Replies::ack(std::uint32_t flow, std::uint32_t seq, const udp::endpoint& to, bool as_list,
                  std::optional<std::uint32_t> floor) {
    if (!as_list) {
        std::array<std::uint8_t, TRANSPORT_HEADER_LEN> plain{};
        write_transport_header(plain.data(), Type::ACK, flow, seq);
        add(plain, to);
        return;
    }
    auto& list = list_of(flow, to);
    if (floor && (!list.floor || *floor > *list.floor)) list.floor = floor;
    list.seqs[list.count++] = seq;
    if (list.count == list.seqs.size()) send_lists();
}

void send_room_again(udp::socket& socket, const udp::endpoint& to, std::uint32_t flow, std::uint32_t floor) {
    std::array<std::uint8_t, ACK_LIST_MAX_LEN> out{};
    const auto n = write_room_again(out.data(), flow, floor);
    asio::error_code ignored;
    if (n != 0) socket.send_to(asio::buffer(out.data(), n), to, 0, ignored);
}

void Replies::full(std::uint32_t flow, const udp::endpoint& to, std::uint32_t floor) {
    auto& list = list_of(flow, to);
    if (!list.floor || floor > *list.floor) list.floor = floor;
}

void Replies::resend(Bytes datagram, const udp::endpoint& to) {
    resends_.push_back(Resend{std::move(datagram), to});
    if (resends_.size() == platform::DATAGRAM_BATCH) {
        send_held();
        send_resends();
    }
}

void Replies::flush() {
    send_held();
    send_lists();
    send_resends();
}

void Replies::send_now(std::span<const platform::DatagramOut> out) {
    std::error_code ec;
    auto done = platform::send_queued(socket_, out, ec);
    for (; done < out.size(); ++done) {
        asio::error_code ignored;  // a datagram lost here is one lost on the way
        socket_.send_to(asio::buffer(out[done].data, out[done].size), out[done].to, 0, ignored);
    }
}

void Replies::send_resends() {
    if (resends_.empty()) return;
    std::array<platform::DatagramOut, platform::DATAGRAM_BATCH> out;
    const std::size_t n = resends_.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = platform::DatagramOut{resends_[i].datagram.data(), resends_[i].datagram.size(), resends_[i].to};
    send_now(std::span(out.data(), n));
    resends_.clear();
}

void Replies::send_held() {
    if (count_ == 0) return;
    send_now(std::span(out_.data(), count_));
    count_ = 0;
}

// The lists go out after what is held, each as the plain ACK when it holds one number.
void Replies::send_lists() {
    if (list_count_ == 0) return;
    send_held();
    for (std::size_t i = 0; i < list_count_; ++i) {
        const auto& list = lists_[i];
        auto& slot = bytes_[count_];
        // One number alone is a plain ACK, unless a floor goes with it.
        const auto size = list.count == 1 && !list.floor
                              ? (write_transport_header(slot.data(), Type::ACK, list.flow, list.seqs[0]), TRANSPORT_HEADER_LEN)
                              : write_ack_list(slot.data(), list.flow, std::span(list.seqs.data(), list.count), list.floor);
        out_[count_++] = platform::DatagramOut{slot.data(), size, list.to};
    }
    list_count_ = 0;
    send_held();
}

awaitable<std::error_code> send_batch(udp::socket& socket, const std::vector<Bytes>& datagrams,
                                      std::size_t count, const udp::endpoint& to) {
    // Datagrams are referenced, not copied, so the caller must keep them alive and unchanged until
    // this completes.
    std::array<platform::DatagramOut, platform::DATAGRAM_BATCH> out;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(count - done, out.size());
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = platform::DatagramOut{datagrams[done + i].data(), datagrams[done + i].size(), to};
        }
        std::error_code ec;
        const auto sent = platform::send_queued(socket, std::span(out.data(), n), ec);
        // After a partial send, say 20 of 32, the next round resumes at datagram 20, keeping the
        // order.
        done += sent;
        if (sent < n) {
            auto [wec] = co_await socket.async_wait(udp::socket::wait_write, use_nothrow);
            if (wec) co_return wec;
        }
    }
    co_return std::error_code{};
}

}  // namespace vyr

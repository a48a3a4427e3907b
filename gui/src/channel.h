// An unbounded multi-producer channel between worker threads and the user-interface thread.
// The receiver never blocks; a send after the receiver is gone fails quietly.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vyr::gui {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(1); }
    Sender(const Sender& o) : s_(o.s_) { add(1); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (s_) add(-1);
    }

    // False when the receiver has been dropped.
    bool send(T item) {
        std::lock_guard lock(s_->m);
        if (s_->receiver_gone) return false;
        s_->items.push_back(std::move(item));
        return true;
    }

private:
    void add(int d) {
        std::lock_guard lock(s_->m);
        s_->senders = static_cast<std::size_t>(static_cast<long>(s_->senders) + d);
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::optional<T> try_recv() {
        std::lock_guard lock(s_->m);
        if (s_->items.empty()) return std::nullopt;
        T item = std::move(s_->items.front());
        s_->items.pop_front();
        return item;
    }
    std::vector<T> take_all() {
        std::lock_guard lock(s_->m);
        std::vector<T> out(std::make_move_iterator(s_->items.begin()), std::make_move_iterator(s_->items.end()));
        s_->items.clear();
        return out;
    }
    // Every sender is gone and nothing is left to take.
    bool finished() const {
        std::lock_guard lock(s_->m);
        return s_->senders == 0 && s_->items.empty();
    }

private:
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        s_->receiver_gone = true;
        s_->items.clear();
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vyr::gui

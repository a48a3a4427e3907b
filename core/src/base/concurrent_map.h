// A hash map split into shards, each behind its own lock. Every operation takes one shard's lock
// for the duration of one table operation and never calls out while holding it (except the small
// callbacks of with/for_each/erase_if, which must not send, wait or suspend).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyr {

template <typename K, typename V, typename Hash = std::hash<K>, std::size_t Shards = 16>
class ConcurrentMap {
public:
    // Inserts or replaces. Returns true when the key was new.
    bool insert_or_assign(const K& key, V value) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        return s.map.insert_or_assign(key, std::move(value)).second;
    }

    // Inserts only when the key is absent. Returns true when inserted.
    bool try_emplace(const K& key, V value) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        return s.map.try_emplace(key, std::move(value)).second;
    }

    std::optional<V> get(const K& key) const {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    bool contains(const K& key) const {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        return s.map.count(key) != 0;
    }

    // Removes the entry and returns its value.
    std::optional<V> take(const K& key) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> v(std::move(it->second));
        s.map.erase(it);
        return v;
    }

    bool erase(const K& key) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        return s.map.erase(key) != 0;
    }

    // Removes the entry only when pred(value) holds (for "remove only my own entry").
    template <typename Pred>
    bool erase_if_value(const K& key, Pred pred) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end() || !pred(it->second)) return false;
        s.map.erase(it);
        return true;
    }

    // Runs fn(value&) on the entry under its shard's lock; false when absent.
    template <typename Fn>
    bool with(const K& key, Fn fn) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        fn(it->second);
        return true;
    }

    // Runs fn(value&) on the entry, creating it with make() first when absent.
    template <typename Make, typename Fn>
    void upsert(const K& key, Make make, Fn fn) {
        auto& s = shard(key);
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) it = s.map.emplace(key, make()).first;
        fn(it->second);
    }

    // Removes every entry for which pred(key, value) holds; returns how many went.
    template <typename Pred>
    std::size_t erase_if(Pred pred) {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::lock_guard lock(s.mutex);
            for (auto it = s.map.begin(); it != s.map.end();) {
                if (pred(it->first, it->second)) {
                    it = s.map.erase(it);
                    ++n;
                } else {
                    ++it;
                }
            }
        }
        return n;
    }

    // Calls fn(key, value) for every entry, one shard locked at a time.
    template <typename Fn>
    void for_each(Fn fn) const {
        for (auto& s : shards_) {
            std::lock_guard lock(s.mutex);
            for (auto& [k, v] : s.map) fn(k, v);
        }
    }

    // A copy of every entry, taken shard by shard.
    std::vector<std::pair<K, V>> snapshot() const {
        std::vector<std::pair<K, V>> out;
        for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
        return out;
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::lock_guard lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

    void clear() {
        for (auto& s : shards_) {
            std::lock_guard lock(s.mutex);
            s.map.clear();
        }
    }

private:
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<K, V, Hash> map;
    };

    Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace vyr

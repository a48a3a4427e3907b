// Random inputs for the robustness tests: each test seeds its own generator, so a failure
// reproduces from the seed it prints.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::test {

// A number in [lo, hi].
inline std::size_t pick(std::mt19937& rng, std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// n bytes of noise.
inline std::vector<std::uint8_t> noise_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}
inline std::string noise_text(std::mt19937& rng, std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// `s` damaged one to three times: a byte flipped, the end cut off, one of `inserts` put in, or a
// piece of itself repeated elsewhere.
inline std::string mutated(std::mt19937& rng, std::string s, std::initializer_list<const char*> inserts) {
    for (std::size_t k = pick(rng, 1, 3); k > 0; --k) {
        switch (pick(rng, 0, 3)) {
            case 0:
                if (!s.empty()) s[pick(rng, 0, s.size() - 1)] ^= static_cast<char>(1u << pick(rng, 0, 7));
                break;
            case 1: s.resize(pick(rng, 0, s.size())); break;
            case 2: s.insert(pick(rng, 0, s.size()), *(inserts.begin() + pick(rng, 0, inserts.size() - 1))); break;
            default:
                if (!s.empty()) {
                    const std::size_t from = pick(rng, 0, s.size() - 1);
                    s.insert(pick(rng, 0, s.size()), s.substr(from, pick(rng, 1, 60)));
                }
                break;
        }
    }
    return s;
}

// UTF-8 validity judged by the JSON library, independently of the node's own check.
inline bool is_valid_utf8(std::string_view s) {
    try {
        (void)nlohmann::json(std::string(s)).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace vyr::test

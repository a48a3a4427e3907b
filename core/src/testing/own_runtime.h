// One operation run to its end on a small runtime of its own, for tests that call a node's
// coroutines (tracker requests, say) from plain test code.
#pragma once

#include "base/runtime.h"

#include <optional>
#include <utility>

namespace vyr::test {

template <typename T>
T run_on_own_runtime(awaitable<T> op) {
    Runtime rt(1);
    std::optional<T> out;
    rt.block_on([](std::optional<T>& out, awaitable<T> op) -> awaitable<void> {
        out.emplace(co_await std::move(op));
    }(out, std::move(op)));
    return std::move(*out);
}

}  // namespace vyr::test

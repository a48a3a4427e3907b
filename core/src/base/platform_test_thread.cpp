// Per-thread objects: one for each thread, destroyed whole when the thread ends.
#include "base/platform_thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace vyr {
namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};
std::atomic<int> destroyed_intact{0};

struct Marked {
    static constexpr unsigned char MARK = 0x5a;
    std::array<unsigned char, 64> bytes;
    Marked() {
        bytes.fill(MARK);
        ++made;
    }
    ~Marked() {
        bool intact = true;
        for (unsigned char b : bytes) intact = intact && b == MARK;
        ++destroyed;
        if (intact) ++destroyed_intact;
    }
};

// Under MinGW-w64 a thread_local's destructor ran on the thread's already freed storage, so the
// marks read back were the heap's own bookkeeping.
TEST(ThreadObject, EachThreadHasItsOwnDestroyedWholeWhenTheThreadEnds) {
    made = destroyed = destroyed_intact = 0;
    constexpr int THREADS = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([] {
            Marked& first = platform::thread_object<Marked>();
            EXPECT_EQ(&first, &platform::thread_object<Marked>());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), THREADS);
    EXPECT_EQ(destroyed.load(), THREADS);
    EXPECT_EQ(destroyed_intact.load(), THREADS);
}

}  // namespace
}  // namespace vyr

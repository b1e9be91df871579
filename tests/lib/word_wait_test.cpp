// The wait on an atomic word: it returns at once for a word that has moved on, sleeps
// (never spins) while the word holds its value, and a wake reaches every waiter.
#include "word_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WordWait, ReturnsAtOnceWhenTheWordHoldsAnotherValue)
{
    std::atomic<uint32_t> word{1};
    wait_while_equal(word, 0u);
    std::atomic<int> signed_word{-1};
    wait_while_equal(signed_word, 0);
}

// A waiter that is woken only by the change: the calls it made while the word held its
// value count its returns, which a spinning wait would make by the million.
TEST(WordWait, SleepsUntilTheWordChangesAndIsWoken)
{
    std::atomic<uint32_t> word{0};
    std::atomic<int> returns{0};
    std::thread waiter([&] {
        while (word.load() == 0) {
            wait_while_equal(word, 0u);
            returns.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(returns.load(), 2);  // a signal or a stray wake may end one sleep early
    word.store(1);
    wake_all_waiters(word);
    waiter.join();
    EXPECT_GE(returns.load(), 1);
}

TEST(WordWait, OneWakeReachesEveryWaiter)
{
    std::atomic<int> word{0};
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int k = 0; k < 4; k++)
        waiters.emplace_back([&] {
            for (int v; (v = word.load()) == 0;)
                wait_while_equal(word, v);
            done.fetch_add(1);
        });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0);
    word.store(7);
    wake_all_waiters(word);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(done.load(), 4);
}

}  // namespace

// Waiting on a 32-bit atomic word until another thread changes it: the futex calls that
// std::atomic's wait and notify make, without the C++ runtime library (g++ 12's wait
// calls into it to throw on an unexpected futex error).
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

// Blocks while *word holds old; returns at once if it does not. It may also return
// early (a signal, a wake meant for another value), so the caller checks again.
void futex_wait(const void *word, uint32_t old);
// Wakes every thread blocked in futex_wait on word.
void futex_wake_all(const void *word);

// The same, for a std::atomic of a 32-bit integer (uint32_t, int).
template <class T>
void wait_while_equal(const std::atomic<T> &word, T old)
{
    static_assert(std::is_integral_v<T> && sizeof(T) == 4 && sizeof(std::atomic<T>) == 4);
    static_assert(std::atomic<T>::is_always_lock_free);
    futex_wait(&word, (uint32_t)old);
}

template <class T>
void wake_all_waiters(std::atomic<T> &word)
{
    static_assert(std::is_integral_v<T> && sizeof(T) == 4 && sizeof(std::atomic<T>) == 4);
    futex_wake_all(&word);
}

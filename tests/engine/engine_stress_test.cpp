// Random plans through the thread engine (engine_driver.cpp), a few hundred runs a row,
// with plain, short and slow writes. A run that hangs is killed by the driver's own
// alarm, so a lost wake-up or a deadlock fails the test in seconds.
#include "run.h"

#include <gtest/gtest.h>

TEST(EngineStress, RandomPlansGiveTheSerialBytesAndNeverHang)
{
    struct {
        const char *name;
        const char *seam;  // preloaded, or nullptr
        const char *setting;
        const char *seed;
        int runs;
    } rows[] = {
        {"plain writes", nullptr, nullptr, "1", 250},
        {"short writes and reads", "short_io", "SHORT_IO_MAX=4093", "2", 100},
        {"slow writes", "slow_write", "SLOW_WRITE_MS=0", "3", 150},
    };
    // A sanitized build runs several times slower: fewer runs keep the row in seconds.
    int share = sanitized_build() ? 5 : 1;
    for (const auto &row : rows) {
        Invocation how{.args = {"engine_driver", row.seed, std::to_string(row.runs / share), "20"},
                       .program = ENGINE_DRIVER,
                       .timeout_seconds = 40};
        if (row.seam) {
            how.extra_env = preload_env(row.seam);
            how.extra_env.push_back(row.setting);
        }
        Result r = run(how);
        EXPECT_FALSE(r.timed_out) << row.name;
        EXPECT_TRUE(r.exited && r.status == 0)
            << row.name << ": " << (r.exited ? "status " : "signal ")
            << (r.exited ? r.status : r.signal) << "\n"
            << r.err;
    }
}

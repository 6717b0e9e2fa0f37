#include "run_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

using telv::segmentation::python::RunGate;

TEST(RunGateTest, ReadersShareAndAnOwnerKeepsThemOut) {
    RunGate gate;
    {
        const RunGate::Reader first = gate.try_read();
        const RunGate::Reader second = gate.try_read();
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
    }
    gate.own();
    EXPECT_FALSE(gate.try_read());
    EXPECT_FALSE(gate.try_own());  // a transform is refused, not queued, while a run is in
    std::atomic<bool> done{false};
    gate.disown(&done);
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(gate.try_read());
}

TEST(RunGateTest, RightsEndWithTheirScope) {
    RunGate gate;
    {
        const RunGate::Owner owning = gate.try_own();
        ASSERT_TRUE(owning);
        EXPECT_FALSE(gate.try_read());
        EXPECT_FALSE(gate.try_own());
    }
    std::atomic<bool> done{false};
    gate.own();
    {
        const RunGate::Handover run_over(gate, done);
        EXPECT_FALSE(done.load());
    }
    EXPECT_TRUE(done.load());
    // A moved-from right gives nothing back twice: the gate takes exactly one reader out.
    {
        RunGate::Reader reading = gate.try_read();
        const RunGate::Reader moved = std::move(reading);
        EXPECT_FALSE(reading);  // NOLINT(bugprone-use-after-move): the point of the check
        EXPECT_TRUE(moved);
    }
    EXPECT_TRUE(gate.try_own());
}

TEST(RunGateTest, AnOwnerWaitsForTheReaderIn) {
    RunGate gate;
    std::atomic<bool> owner_in{false};
    std::thread owner;
    {
        const RunGate::Reader reading = gate.try_read();
        owner = std::thread([&] {
            gate.own();
            owner_in.store(true);
        });
        // However far the other thread got, it is not in while the reader is.
        EXPECT_FALSE(owner_in.load());
    }
    owner.join();
    EXPECT_TRUE(owner_in.load());
    EXPECT_FALSE(gate.try_read());
    gate.disown();
}

// Runs, clears and transforms (owners) against getters (readers) on several threads: an owner
// is always alone, and a reader never meets one. Under ThreadSanitizer the plain `state`, written
// by owners only and read by readers, also shows any overlap as a race.
TEST(RunGateTest, OwnersAreAloneUnderContention) {
    RunGate gate;
    std::atomic<int> owners_in{0};
    std::atomic<int> readers_in{0};
    std::atomic<int> faults{0};
    long state = 0;
    constexpr int kRounds = 2000;
    const auto as_owner = [&] {
        if (owners_in.fetch_add(1) != 0 || readers_in.load() != 0) faults.fetch_add(1);
        ++state;
        owners_in.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // a run or a clear: waits for its turn
        for (int i = 0; i < kRounds; ++i) {
            gate.own();
            as_owner();
            gate.disown();
        }
    });
    threads.emplace_back([&] {  // a transform: refused while another owner is in
        for (int i = 0; i < kRounds; ++i)
            if (const RunGate::Owner owning = gate.try_own()) as_owner();
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            long seen = 0;
            for (int i = 0; i < kRounds; ++i) {
                if (const RunGate::Reader reading = gate.try_read()) {
                    readers_in.fetch_add(1);
                    if (owners_in.load() != 0) faults.fetch_add(1);
                    seen += state;
                    readers_in.fetch_sub(1);
                }
            }
            EXPECT_GE(seen, 0);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GE(state, kRounds);
}

}  // namespace

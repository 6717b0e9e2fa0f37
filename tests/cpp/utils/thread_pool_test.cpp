/*
 * Tests the thread pools and the thread utilities they use. The pool tests cover the worker count,
 * refusal of tasks by a pool without workers, distinct indexes among indexed tasks running at
 * once, queue order on one worker, exception reporting, destruction with tasks still queued,
 * worker names and tasks that queue further tasks. wait_all_tasks blocks until the queue is empty
 * and every worker is idle, so counters read after it are final. The last tests check the
 * 15-character thread-name limit and the values the NUMA hooks answer with.
 */
#include "utils/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/thread_utils.h"

namespace {

using namespace telv::utils::parallel;
using namespace std::chrono_literals;

TEST(ThreadPoolTest, WorkerCountFollowsTheRequest) {
    // -1 asks for one worker per hardware thread, which default_thread_count reports as at least
    // 1.
    TelvThreadPool automatic(-1, 0);
    EXPECT_EQ(automatic.get_n_threads(), default_thread_count());
    EXPECT_GE(default_thread_count(), 1u);

    TelvThreadPool three(3, 0);
    EXPECT_EQ(three.get_n_threads(), 3u);
    EXPECT_EQ(three.get_n_idle_threads(), 3u);
    three.wait_all_tasks();  // nothing queued: returns at once
}

TEST(ThreadPoolTest, PoolWithoutWorkersRefusesTasks) {
    TelvThreadPool none(0, 0);
    EXPECT_EQ(none.get_n_threads(), 0u);
    none.wait_all_tasks();
    // One pass for each adding method, and each must throw before the FAIL line is reached.
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0) {
                none.add_task([] {});
            } else {
                none.add_indexed_task([](std::size_t) {});
            }
            FAIL() << "a task was accepted by a pool without workers";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No threads to run a task!");
        }
    }
}

TEST(ThreadPoolTest, IndexedTasksSeeDistinctWorkerIndexes) {
    TelvThreadPool pool(3, 0);
    std::mutex mutex;
    std::set<std::size_t> running;
    std::atomic<int> finished{0};
    bool clash = false;
    std::size_t max_index = 0;
    for (int i = 0; i < 10; ++i) {
        pool.add_indexed_task([&](std::size_t index) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // insert reports false when the index is already in the set, which means two
                // running tasks hold the same worker index.
                clash = clash || !running.insert(index).second;
                max_index = std::max(max_index, index);
            }
            // The sleep keeps tasks overlapping, so that 10 tasks on 3 workers run several at a
            // time and a shared index would show.
            std::this_thread::sleep_for(2ms);
            {
                std::lock_guard<std::mutex> lock(mutex);
                running.erase(index);
            }
            ++finished;
        });
    }
    pool.wait_all_tasks();
    EXPECT_EQ(finished.load(), 10);
    EXPECT_FALSE(clash) << "two running tasks received the same worker index";
    // Three workers are numbered 0, 1 and 2.
    EXPECT_LE(max_index, 2u);
    EXPECT_EQ(pool.get_n_idle_threads(), 3u);
}

TEST(ThreadPoolTest, SingleWorkerRunsTasksInQueueOrder) {
    TelvThreadPool pool(1, 0);
    std::vector<int> order;
    // With one worker, tasks run one at a time, so `order` records the order in which they were
    // queued.
    for (int i = 0; i < 20; ++i) pool.add_task([&order, i] { order.push_back(i); });
    pool.wait_all_tasks();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolTest, ThrowingTaskIsReportedAndLaterTasksRun) {
    TelvThreadPool pool(1, 0);
    std::atomic<int> ran{0};
    ::testing::internal::CaptureStdout();
    pool.add_task([] { throw std::runtime_error("boom"); });
    pool.add_task([] { throw 42; });
    pool.add_task([&ran] { ++ran; });
    pool.wait_all_tasks();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A std::exception is reported with its what() text and any other thrown value with "unknow",
    // and the worker goes on to the third task.
    EXPECT_EQ(out, "Exception in thread pool task:boom\nException in thread pool task:unknow\n");
    EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPoolTest, DestructionFinishesTheRunningTaskAndDropsQueuedOnes) {
    auto captured = std::make_shared<int>(0);
    std::atomic<bool> started{false};
    std::atomic<bool> first_done{false};
    std::atomic<int> queued_ran{0};
    {
        TelvThreadPool pool(1, 0);
        // The 50 ms sleep keeps this task running while the destructor runs, with the five later
        // tasks still queued.
        pool.add_task([&] {
            started = true;
            std::this_thread::sleep_for(50ms);
            first_done = true;
        });
        // Each queued closure holds a copy of `captured`, so a use count back at 1 shows that the
        // discarded tasks were destroyed, not merely skipped.
        for (int i = 0; i < 5; ++i) pool.add_task([&queued_ran, captured] { ++queued_ran; });
        while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(first_done.load());
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(captured.use_count(), 1) << "queued tasks kept their captured state";
}

TEST(ThreadPoolTest, TasksKnowTheirPoolAndWorkerNames) {
    std::string telv_name, task_name;
    bool inside = false;
    {
        TelvThreadPool pool(1, 0, {});
        EXPECT_FALSE(pool.is_pool_thread());
        pool.add_task([&] {
            telv_name = get_thread_name();
            inside = pool.is_pool_thread();
        });
        pool.wait_all_tasks();
    }
    {
        // TaskThreadPool names its workers "TelvTaskThread", not the base pool's "telv_pool".
        TaskThreadPool pool(2, 0);
        pool.add_indexed_task([&](std::size_t) { task_name = get_thread_name(); });
        pool.wait_all_tasks();
    }
    EXPECT_TRUE(inside);
    EXPECT_EQ(telv_name, "telv_pool");
    EXPECT_EQ(task_name, "TelvTaskThread");
}

TEST(ThreadPoolTest, TasksMayQueueFurtherTasks) {
    TelvThreadPool pool(2, 0);
    std::atomic<int> ran{0};
    pool.add_task([&] {
        ++ran;
        pool.add_task([&] { ++ran; });
    });
    // The nested task is queued before the first one finishes, so the pool is not done until
    // both have run.
    pool.wait_all_tasks();
    EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadNameTest, LongNamesAreShortenedWithANotice) {
    std::string short_name, long_name, out_short, out_long;
    // A separate thread keeps the test thread's own name unchanged.
    std::thread([&] {
        ::testing::internal::CaptureStdout();
        set_thread_name("fourteen_chars");
        out_short = ::testing::internal::GetCapturedStdout();
        short_name = get_thread_name();
        ::testing::internal::CaptureStdout();
        // 20 characters are cut to the first 15, giving "twenty_characte", and a notice is
        // printed, while the 14-character name passes silently.
        set_thread_name("twenty_characters_xx");
        out_long = ::testing::internal::GetCapturedStdout();
        long_name = get_thread_name();
    }).join();
    EXPECT_EQ(short_name, "fourteen_chars");
    EXPECT_EQ(out_short, "");
    EXPECT_EQ(long_name, "twenty_characte");
    EXPECT_EQ(out_long, "the pthread only support 15 characters,so we will intercept it!\n");
}

TEST(NumaHookTest, HooksAnswerAsWithoutNumaInformation) {
    // Both calls must return without effect; the queries then answer 0 nodes and -1, as a process
    // without NUMA information would.
    bind_thread_to_numa_node(3);
    unbind_thread_from_numa_node();
    EXPECT_EQ(get_numa_node_count(), 0);
    EXPECT_EQ(get_current_numa_node(), -1);
    EXPECT_EQ(get_thread_numa_node(), -1);
    int x = 0;
    EXPECT_EQ(get_numa_node_of_address(&x), -1);
}

}  // namespace

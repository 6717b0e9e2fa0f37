#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace telv::utils::parallel {

// A fixed set of workers serving one first-in-first-out task queue.
class TaskThreadPoolBase {
public:
    virtual void add_task(std::function<void()> task) = 0;
    virtual std::size_t get_n_threads() const = 0;
    virtual std::size_t get_n_idle_threads() const = 0;
    virtual bool is_pool_thread() const = 0;
    virtual ~TaskThreadPoolBase() = default;
};

// One queued task: called either without arguments or with the index of the worker running it.
struct PoolTask {
    bool with_index = false;
    std::function<void()> task;
    std::function<void(std::size_t)> indexed_task;
};

// Workers are numbered 0 .. n-1 for the pool's whole life, so a task can use its worker index
// to pick per-worker scratch buffers. Tasks start in queue order and are never stolen,
// reordered or cancelled; the destructor finishes running tasks and discards queued ones.
class TelvThreadPool : public TaskThreadPoolBase {
public:
    // num_threads > 0 starts that many workers, 0 none, < 0 one per hardware thread. `init`,
    // when set, runs once on every worker before its first task.
    TelvThreadPool(int num_threads, int numa_node, const std::function<void()>& init = {});
    ~TelvThreadPool() override;

    TelvThreadPool(const TelvThreadPool&) = delete;
    TelvThreadPool& operator=(const TelvThreadPool&) = delete;

    // Both throw std::runtime_error("No threads to run a task!") on a pool without workers.
    void add_task(std::function<void()> task) override;
    void add_indexed_task(std::function<void(std::size_t)> task);

    // Blocks until the queue is empty and every worker is idle.
    void wait_all_tasks();

    std::size_t get_n_threads() const override;
    std::size_t get_n_idle_threads() const override;
    bool is_pool_thread() const override;

private:
    void enqueue(PoolTask task);
    void worker_start(std::size_t index, std::function<void()> init);
    void worker_loop(std::size_t index);
    void stop_and_join();

    std::deque<PoolTask> tasks;
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    std::condition_variable task_cv;
    std::condition_variable done_cv;
    std::atomic<bool> running{true};
    bool all_done = true;
    std::size_t n_idle = 0;
    std::size_t n_threads = 0;
    int numa_node = -1;
};

// The pool of the tiled runs: its workers are named "TelvTaskThread" and bound to the NUMA
// node before they take a task.
class TaskThreadPool : public TelvThreadPool {
public:
    TaskThreadPool(int num_threads, int numa_node);
};

}  // namespace telv::utils::parallel

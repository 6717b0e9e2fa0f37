/*
 * Runs queued callables on a fixed set of worker threads started in the constructor and joined on
 * destruction. add_task and add_indexed_task wrap a callable in a PoolTask, and enqueue pushes it
 * under the shared mutex and wakes one worker. worker_loop pops the task, runs it with the lock
 * released, then records that the worker is idle again. The one mutex guards the queue, running,
 * n_idle and all_done together, and wait_all_tasks sleeps on done_cv until the last worker to go
 * idle finds the queue empty.
 */
#include "utils/thread_pool.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "utils/thread_utils.h"

namespace telv::utils::parallel {

TelvThreadPool::TelvThreadPool(int num_threads, int numa_node_, const std::function<void()>& init)
    : numa_node(numa_node_) {
    // A positive count is used as given and a negative one means one worker per hardware thread.
    // Zero leaves the pool without workers, so every later enqueue throws.
    std::size_t count = 0;
    if (num_threads > 0) {
        count = static_cast<std::size_t>(num_threads);
    } else if (num_threads < 0) {
        count = default_thread_count();
    }
    // Every worker starts idle; worker_loop compares n_idle against n_threads to tell that no task
    // is running.
    n_idle = n_threads = count;
    threads.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            // Each worker gets its own position i, which it passes to every indexed task it runs,
            // so indexed tasks receive the worker's index, not a per-task counter.
            threads.emplace_back(&TelvThreadPool::worker_start, this, i, init);
        }
    } catch (...) {
        // The workers already started must not outlive a pool that failed to construct.
        stop_and_join();
        throw;
    }
}

TelvThreadPool::~TelvThreadPool() { stop_and_join(); }

void TelvThreadPool::stop_and_join() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // running changes under the lock so that a worker between its predicate check and its wait
        // cannot miss the wakeup.
        running = false;
    }
    // Workers wake, see running false and leave their loop, so tasks still queued at this point
    // are not run.
    task_cv.notify_all();
    for (std::thread& t : threads) {
        try {
            if (t.joinable()) t.join();
        } catch (const std::exception&) {
            // A worker that cannot be joined must not stop the others from being joined.
        }
    }
}

void TelvThreadPool::add_task(std::function<void()> task) {
    PoolTask entry;
    entry.task = std::move(task);
    enqueue(std::move(entry));
}

void TelvThreadPool::add_indexed_task(std::function<void(std::size_t)> task) {
    PoolTask entry;
    entry.with_index = true;
    entry.indexed_task = std::move(task);
    enqueue(std::move(entry));
}

void TelvThreadPool::enqueue(PoolTask task) {
    // With zero workers nobody could run the task, so the call fails before the queue is touched.
    if (threads.empty()) throw std::runtime_error("No threads to run a task!");
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
        // all_done is cleared in the same critical section as the push, so wait_all_tasks cannot
        // return while this task is still pending.
        all_done = false;
    }
    task_cv.notify_one();
}

void TelvThreadPool::wait_all_tasks() {
    std::unique_lock<std::mutex> lock(mutex);
    done_cv.wait(lock, [this] { return all_done; });
}

std::size_t TelvThreadPool::get_n_threads() const { return threads.size(); }

std::size_t TelvThreadPool::get_n_idle_threads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return n_idle;
}

bool TelvThreadPool::is_pool_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const std::thread& t : threads) {
        if (t.get_id() == self) return true;
    }
    return false;
}

void TelvThreadPool::worker_start(std::size_t index, std::function<void()> init) {
    set_thread_name("telv_pool");
    if (init) init();
    worker_loop(index);
}

void TelvThreadPool::worker_loop(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    while (running) {
        // The predicate also covers spurious wakeups and a notify sent before this worker began
        // waiting.
        task_cv.wait(lock, [this] { return !tasks.empty() || !running; });
        if (!running) break;
        PoolTask current = std::move(tasks.front());
        tasks.pop_front();
        // n_idle drops while the lock is still held, so an empty queue together with n_idle equal
        // to n_threads means no task is running.
        --n_idle;
        lock.unlock();

        // An exception escaping a thread would call std::terminate, so it is printed and dropped
        // and the worker goes on.
        try {
            if (current.with_index) {
                current.indexed_task(index);
            } else {
                current.task();
            }
        } catch (const std::exception& e) {
            std::printf("Exception in thread pool task:%s\n", e.what());
            std::fflush(stdout);
        } catch (...) {
            std::printf("Exception in thread pool task:unknow\n");
            std::fflush(stdout);
        }
        // What the task captured is released before the lock is taken again.
        current = PoolTask{};

        lock.lock();
        ++n_idle;
        // With four workers, when the last running task finishes, n_idle goes from 3 to 4 with an
        // empty queue, so all_done is set and the waiter wakes.
        if (tasks.empty() && n_idle == n_threads) {
            all_done = true;
            done_cv.notify_one();
        }
    }
}

TaskThreadPool::TaskThreadPool(int num_threads, int numa_node_)
    : TelvThreadPool(num_threads, numa_node_, [numa_node_] {
          // init runs after worker_start has named the thread, so this name replaces telv_pool.
          set_thread_name("TelvTaskThread");
          bind_thread_to_numa_node(numa_node_);
      }) {}

}  // namespace telv::utils::parallel

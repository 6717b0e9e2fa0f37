#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace telv::segmentation::python {

// Who may touch a runner's state: one owner (a run, from its entry's checks to its last write,
// or a clear) or any number of readers (getters, exports, transforms), never both. Owners wait
// for each other and for the readers; a reader never waits: while an owner is in, it is refused
// and answers with an empty result instead of reading what workers are writing.
class RunGate {
public:
    // Reading rights while it lives; false when an owner was in.
    class Reader {
    public:
        explicit Reader(const RunGate* gate) noexcept : gate_(gate) {}
        Reader(Reader&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        Reader& operator=(Reader&&) = delete;
        ~Reader() {
            if (gate_ != nullptr) gate_->end_read();
        }
        explicit operator bool() const noexcept { return gate_ != nullptr; }

    private:
        const RunGate* gate_;
    };

    // Ends an ownership taken by own() when it goes, however its scope is left, raising
    // `done` with it: the run's thread ends the run the caller's thread started.
    class Handover {
    public:
        Handover(RunGate& gate, std::atomic<bool>& done) noexcept : gate_(gate), done_(done) {}
        Handover(const Handover&) = delete;
        Handover& operator=(const Handover&) = delete;
        ~Handover() { gate_.disown(&done_); }

    private:
        RunGate& gate_;
        std::atomic<bool>& done_;
    };

    // Blocks until no owner and no reader is in, then becomes the owner.
    void own() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !owned_ && readers_ == 0; });
        owned_ = true;
    }
    // Gives up the ownership. `done`, when given, is raised in the same step, so that a thread
    // that sees it raised is let in as a reader, and a new owner can only come after it.
    void disown(std::atomic<bool>* done = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            owned_ = false;
            if (done != nullptr) done->store(true);
        }
        idle_.notify_all();
    }
    Reader try_read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owned_) return Reader(nullptr);
        ++readers_;
        return Reader(this);
    }
    bool owned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return owned_;
    }

private:
    void end_read() const {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --readers_;
        }
        idle_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    mutable int readers_ = 0;
    bool owned_ = false;
};

}  // namespace telv::segmentation::python

#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace telv::segmentation::python {

// Who may touch a runner's state: one owner (a run, from its entry's checks to its last write,
// a clear, or a transform of the stored polygons) or any number of readers (getters, exports),
// never both. Owners wait for the readers; a run or a clear also waits for the owner in, while a
// transform is refused instead. A reader never waits: while an owner is in, it is refused and
// answers with an empty result instead of reading what workers are writing.
//
// Pure C++ with no interpreter in it; a caller that may wait in own() releases the interpreter
// lock first, since a run (the owner it waits for) never takes it.
class RunGate {
public:
    // Rights while it lives: reading (Reader, from try_read) or owning (Owner, from try_own);
    // false when they were refused.
    template <bool kOwner>
    class Rights {
    public:
        explicit Rights(const RunGate* gate) noexcept : gate_(gate) {}
        Rights(Rights&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Rights(const Rights&) = delete;
        Rights& operator=(const Rights&) = delete;
        Rights& operator=(Rights&&) = delete;
        ~Rights() {
            if (gate_ != nullptr) gate_->leave(kOwner);
        }
        explicit operator bool() const noexcept { return gate_ != nullptr; }

    private:
        const RunGate* gate_;
    };
    using Reader = Rights<false>;
    using Owner = Rights<true>;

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
    void disown(std::atomic<bool>* done = nullptr) { leave(true, done); }
    // Reading rights at once, or none while an owner is in.
    Reader try_read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owned_) return Reader(nullptr);
        ++readers_;
        return Reader(this);
    }
    // Owner rights once the readers are out, or none (at once) while another owner is in, also
    // one that came in while this call waited for the readers.
    Owner try_own() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return owned_ || readers_ == 0; });
        if (owned_) return Owner(nullptr);
        owned_ = true;
        return Owner(this);
    }

private:
    void leave(bool owner, std::atomic<bool>* done = nullptr) const {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (owner) {
                owned_ = false;
            } else {
                --readers_;
            }
            if (done != nullptr) done->store(true);
        }
        idle_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    mutable int readers_ = 0;
    // Mutable for leave(), which both kinds of rights call through a const gate.
    mutable bool owned_ = false;
};

}  // namespace telv::segmentation::python

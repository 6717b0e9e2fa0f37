#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "segmentation/watershed.h"

namespace telv::segmentation::detail {

// One queued pixel of the bucketed flood.
struct BucketItem {
    std::int32_t x;
    std::int32_t y;
};

// The watershed queue for a flood whose values take few distinct keys (a distance map takes
// the square roots of the integers below its radius squared): one first-in-first-out bucket per
// key, by rank of the key. The largest key leaves first and equal keys by insertion order, the
// order of WatershedQueue, but a push or a pop is an append or a read at a bucket's end where
// the general queue sorts items through its levels, and an item is the pixel alone.
//
// The keys are collected before the flood (add_key, then rank_keys); a value of another key
// must not be queued.
class WatershedBucketQueue {
public:
    // Forgets every key and item.
    void clear_keys();
    // Adds the key of a value that may be queued; false once more than `limit` keys were added
    // (the keys are then incomplete, and the queue must not be used).
    bool add_key(std::uint32_t key, std::size_t limit);
    // Gives every added key its bucket; call once after the last add_key.
    void rank_keys();

    bool empty() const noexcept { return top_ < 0; }

    void enqueue(int x, int y, float value) {
        const int r = rank_of(watershed_value_key(value));
        buckets_[static_cast<std::size_t>(r)].items.push_back(BucketItem{x, y});
        nonempty_[static_cast<std::size_t>(r) >> 6] |= std::uint64_t{1} << (r & 63);
        if (r > top_) top_ = r;
    }

    // Removes and returns the first item of the largest key; the queue must not be empty.
    BucketItem pop() {
        Bucket& bucket = buckets_[static_cast<std::size_t>(top_)];
        const BucketItem item = bucket.items[bucket.head++];
        if (bucket.head == bucket.items.size()) {
            bucket.items.clear();
            bucket.head = 0;
            drop_top();
        }
        return item;
    }

    // Calls `on_next` with each item that will leave within the next kLookAhead pops unless a
    // larger key is queued meanwhile, each item once while its bucket stays on top.
    template <typename F>
    void look_ahead(F&& on_next) {
        if (top_ != fetched_bucket_) {
            fetched_bucket_ = top_;
            fetched_ = 0;
        }
        const Bucket& bucket = buckets_[static_cast<std::size_t>(top_)];
        const std::size_t end = std::min(bucket.items.size(), bucket.head + kLookAhead);
        for (std::size_t i = std::max(fetched_, bucket.head); i < end; ++i)
            on_next(bucket.items[i]);
        fetched_ = std::max(fetched_, end);
    }

private:
    static constexpr std::size_t kLookAhead = 8;
    static constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;  // above +inf's key, 0xFF800000

    struct Bucket {
        std::vector<BucketItem> items;  // [head, size): waiting, in insertion order
        std::size_t head = 0;
    };
    struct Slot {
        std::uint32_t key = kNoKey;
        std::int32_t rank = 0;
    };

    std::vector<Slot> slots_;  // open addressing on the keys, at most half full
    int slot_bits_ = 0;
    std::size_t keys_ = 0;
    std::uint32_t last_added_ = kNoKey;
    std::vector<Bucket> buckets_;
    std::vector<std::uint64_t> nonempty_;  // bit r: buckets_[r] holds items
    int top_ = -1;                         // the largest rank with items, -1 when empty
    int fetched_bucket_ = -1;
    std::size_t fetched_ = 0;  // items of the top bucket before it went through look_ahead

    std::size_t slot_of(std::uint32_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B1u) >> (32 - slot_bits_));
    }
    int rank_of(std::uint32_t key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = slot_of(key);
        while (slots_[s].key != key) s = (s + 1) & mask;
        return slots_[s].rank;
    }
    void grow_slots();
    void drop_top() noexcept;
};

}  // namespace telv::segmentation::detail

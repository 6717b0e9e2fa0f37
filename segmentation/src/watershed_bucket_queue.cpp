/*
 * Keeps the distinct keys in a table that uses linear probing and doubles once it passes half
 * full. It then ranks the keys so that each key owns one bucket and one bit of the nonempty_
 * bitmap. Calls go in this order: clear_keys, add_key for the keys, rank_keys, then pushes and
 * pops. When a pop empties the top bucket, drop_top finds the next highest occupied one.
 */
#include "watershed_bucket_queue_detail.h"

namespace telv::segmentation::detail {

void WatershedBucketQueue::clear_keys() {
    // Sixteen slots pair with slot_bits_ 4, so slot_of, which keeps the top slot_bits_ bits of the
    // hashed key, indexes inside the table.
    slots_.assign(16, Slot{});
    slot_bits_ = 4;
    keys_ = 0;
    last_added_ = kNoKey;
    for (Bucket& bucket : buckets_) {
        bucket.items.clear();
        bucket.head = 0;
    }
    std::fill(nonempty_.begin(), nonempty_.end(), 0);
    top_ = -1;
    fetched_bucket_ = -1;
    fetched_ = 0;
}

bool WatershedBucketQueue::add_key(std::uint32_t key, std::size_t limit) {
    // Neighbouring pixels mostly share their value.
    if (key == last_added_) return true;
    last_added_ = key;
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = slot_of(key);
    while (slots_[s].key != kNoKey) {
        if (slots_[s].key == key) return true;
        s = (s + 1) & mask;
    }
    // The limit is checked only for a key not yet present, so re-adding a known key still succeeds
    // at the limit.
    if (keys_ == limit) return false;
    slots_[s].key = key;
    ++keys_;
    // Staying at most half full keeps free slots, so every probe loop ends on an empty slot.
    if (2 * keys_ > slots_.size()) grow_slots();
    return true;
}

void WatershedBucketQueue::grow_slots() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    ++slot_bits_;
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.key == kNoKey) continue;
        std::size_t s = slot_of(slot.key);
        while (slots_[s].key != kNoKey) s = (s + 1) & mask;
        slots_[s] = slot;
    }
}

void WatershedBucketQueue::rank_keys() {
    std::vector<std::uint32_t> keys;
    keys.reserve(keys_);
    for (const Slot& slot : slots_) {
        if (slot.key != kNoKey) keys.push_back(slot.key);
    }
    std::sort(keys.begin(), keys.end());
    for (Slot& slot : slots_) {
        if (slot.key == kNoKey) continue;
        // A rank is the key's index among the sorted distinct keys: keys 9, 2 and 5 get ranks 2, 0
        // and 1.
        slot.rank = static_cast<std::int32_t>(std::lower_bound(keys.begin(), keys.end(), slot.key) -
                                              keys.begin());
    }
    if (buckets_.size() < keys.size()) buckets_.resize(keys.size());
    nonempty_.assign((keys.size() + 63) / 64, 0);
}

void WatershedBucketQueue::drop_top() noexcept {
    auto word = static_cast<std::size_t>(top_) >> 6;
    nonempty_[word] &= ~(std::uint64_t{1} << (top_ & 63));
    for (;;) {
        if (nonempty_[word] != 0) {
            top_ = static_cast<int>(word * 64 + 63 -
                                    static_cast<std::size_t>(__builtin_clzll(nonempty_[word])));
            return;
        }
        if (word == 0) break;
        --word;
    }
    top_ = -1;
}

}  // namespace telv::segmentation::detail

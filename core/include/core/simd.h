#pragma once

// The vector layer of the hot loops: fixed-width vectors of one pixel type, unaligned loads and
// stores, the processor's vector features asked once, and the dispatch that runs a loop with the
// widest vectors the processor has.
//
// Loops are written with the compiler's generic vector types rather than left to the
// auto-vectoriser: GCC turned the blocked accumulations of the filters into scalar code, 6x
// slower. Each lane is computed with IEEE operations in the order the scalar code uses, so a
// vector loop, its scalar tail and both widths give the same bits (-ffp-contract=off keeps the
// compiler from fusing a multiply and an add).
//
// A vector of 32 bytes never crosses a call boundary by value: in code compiled for the 16-byte
// baseline it would go through the stack (and tie the ABI to AVX). Loops reach memory through
// vec_at() references or the always-inlined loads and stores below.

#include <cstdint>
#include <cstring>

namespace telv::core::simd {

// SSE2, present on every x86-64 processor, and AVX2.
inline constexpr int kBaselineBytes = 16;
inline constexpr int kWideBytes = 32;

template <typename T, int kBytes>
struct VecTypes {
    typedef T Vec __attribute__((vector_size(kBytes)));
    // The same vector at any element address: unaligned, and allowed to alias the elements.
    typedef T Memory __attribute__((vector_size(kBytes), aligned(alignof(T)), may_alias));
};

// kBytes / sizeof(T) lanes of T. Arithmetic and comparisons work lane by lane; a comparison
// gives a vector of same-sized signed integers, all ones where it holds.
template <typename T, int kBytes = kBaselineBytes>
using Vec = typename VecTypes<T, kBytes>::Vec;

template <typename T, int kBytes = kBaselineBytes>
inline constexpr int kLanes = kBytes / static_cast<int>(sizeof(T));

// The kBytes at `p` as a vector lvalue: read it, assign to it, use it in an expression.
template <int kBytes, typename T>
[[gnu::always_inline]] inline const typename VecTypes<T, kBytes>::Memory& vec_at(
    const T* p) noexcept {
    return *reinterpret_cast<const typename VecTypes<T, kBytes>::Memory*>(p);
}
template <int kBytes, typename T>
[[gnu::always_inline]] inline typename VecTypes<T, kBytes>::Memory& vec_at(T* p) noexcept {
    return *reinterpret_cast<typename VecTypes<T, kBytes>::Memory*>(p);
}

// Loads and stores of a vector of any width, through a reference.
template <typename V, typename T>
[[gnu::always_inline]] inline void load_into(V& v, const T* p) noexcept {
    std::memcpy(&v, p, sizeof v);
}
template <typename V, typename T>
[[gnu::always_inline]] inline void store_from(T* p, const V& v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Baseline-width forms by value.
template <typename T>
[[gnu::always_inline]] inline Vec<T> load_vec(const T* p) noexcept {
    Vec<T> v;
    load_into(v, p);
    return v;
}
template <typename T>
[[gnu::always_inline]] inline void store_vec(T* p, Vec<T> v) noexcept {
    store_from(p, v);
}
template <typename T>
[[gnu::always_inline]] inline Vec<T> splat_vec(T value) noexcept {
    // Zeros first: storing one lane reads the whole vector, which GCC reports as a read of
    // uninitialised lanes in some builds (-O1 with ThreadSanitizer).
    Vec<T> v{};
    for (int i = 0; i < kLanes<T>; ++i) v[i] = value;
    return v;
}

// Whether any lane of a vector comparison's result (a mask of any width) is set.
template <typename Mask>
[[gnu::always_inline]] inline bool any_lane(const Mask& mask) noexcept {
    constexpr int kBytes = static_cast<int>(sizeof(Mask));
    using Words = Vec<std::uint64_t, kBytes>;
    const Words words = reinterpret_cast<Words>(mask);
    std::uint64_t any = 0;
    for (int i = 0; i < kLanes<std::uint64_t, kBytes>; ++i) any |= words[i];
    return any != 0;
}

// The first column of a contiguous row from x on, short of end, that does not hold `value`
// (end when there is none): long runs of one value, such as background, are passed a vector at
// a time.
inline int end_of_run(const float* row, int x, int end, float value) noexcept {
    const Vec<float> splat = splat_vec(value);
    for (; x + kLanes<float> <= end; x += kLanes<float>) {
        if (any_lane(load_vec(row + x) != splat)) break;
    }
    while (x < end && row[x] == value) ++x;
    return x;
}

// The first column of a contiguous row from x on, short of end, that holds `value` (end when
// there is none), a vector at a time.
inline int find_value(const float* row, int x, int end, float value) noexcept {
    const Vec<float> splat = splat_vec(value);
    for (; x + kLanes<float> <= end; x += kLanes<float>) {
        if (any_lane(load_vec(row + x) == splat)) break;
    }
    while (x < end && !(row[x] == value)) ++x;
    return x;
}

// Whether the processor runs AVX2 code; asked once per process.
inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has_avx2;
#else
    return false;
#endif
}

// Whether the processor has every bit instruction a "bmi,bmi2,lzcnt,popcnt" target may emit:
// bit deposit, leading and trailing zero counts and population count; asked once per process.
inline bool cpu_has_bit_instructions() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has_all =
        (__builtin_cpu_init(), __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                                   __builtin_cpu_supports("lzcnt") &&
                                   __builtin_cpu_supports("popcnt"));
    return has_all;
#else
    return false;
#endif
}

// run_vectorised<Loop>(args...) runs a loop written as a struct with
// `template <int kBytes> TELV_VECTOR_LOOP void run(...)`: run<32> compiled for AVX2 when the
// processor has it, run<16> otherwise. Both widths are native: on a 2048 x 2048 float Gaussian
// (sigma 2) AVX2 takes 9 ms and the baseline 13 ms, where 32-byte vectors compiled for the
// baseline went through the stack and took 47 ms.
#if defined(__x86_64__) || defined(__i386__)

template <typename Loop, typename... Args>
__attribute__((target("avx2"))) void run_avx2(Args... args) noexcept {
    Loop::template run<kWideBytes>(args...);
}

template <typename Loop, typename... Args>
void run_vectorised(Args... args) noexcept {
    if (cpu_has_avx2()) {
        run_avx2<Loop>(args...);
    } else {
        Loop::template run<kBaselineBytes>(args...);
    }
}

#else

template <typename Loop, typename... Args>
void run_vectorised(Args... args) noexcept {
    Loop::template run<kBaselineBytes>(args...);
}

#endif

// The lanes of T in one vector of the width run_vectorised picks on this processor, for a caller
// that hands a loop only whole vectors and finishes the tail itself.
template <typename T>
inline int run_vectorised_lanes() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) return kLanes<T, kWideBytes>;
#endif
    return kLanes<T, kBaselineBytes>;
}

}  // namespace telv::core::simd

// A loop's run<kBytes> is inlined into the dispatcher's AVX2 and baseline functions, so that it
// is compiled once for each.
#define TELV_VECTOR_LOOP [[gnu::always_inline]] static inline

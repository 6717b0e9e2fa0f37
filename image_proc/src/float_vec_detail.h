#pragma once

// Float vectors for the hot loops of the filters, and the dispatch that runs each loop with the
// widest vectors the CPU has.
//
// The loops are written with the compiler's generic vector types rather than left to the
// auto-vectoriser: GCC turned the blocked accumulations into scalar code, 6x slower. Each lane
// is computed with IEEE single-precision operations in the order the scalar code uses, so the
// vector loops, their scalar tails and both widths give the same bits (-ffp-contract=off keeps
// the compiler from fusing a multiply and an add).
//
// A loop is a struct with `template <int W> static void run(...)`, W the number of floats per
// vector. run_vectorised<Loop>(args...) calls run<8> compiled for AVX2 when the CPU has it and
// run<4> (one SSE register) otherwise. Both widths are native: on a 2048 x 2048 float Gaussian
// (sigma 2) AVX2 takes 9 ms and the baseline 13 ms, where 8-float vectors compiled for the
// baseline went through the stack and took 47 ms.
//
// Vector values are never passed to or returned from a function (that would tie the ABI to
// AVX); vec_at() hands out references to memory instead.

namespace telv::image_proc::detail {

template <int W>
struct FloatVecs;

template <>
struct FloatVecs<4> {
    typedef float Vec __attribute__((vector_size(16)));
    // The same vector at any float address: unaligned, and allowed to alias the floats.
    typedef float Memory __attribute__((vector_size(16), aligned(4), may_alias));
};

template <>
struct FloatVecs<8> {
    typedef float Vec __attribute__((vector_size(32)));
    typedef float Memory __attribute__((vector_size(32), aligned(4), may_alias));
};

template <int W>
using FloatVec = typename FloatVecs<W>::Vec;

template <int W>
inline const typename FloatVecs<W>::Memory& vec_at(const float* p) noexcept {
    return *reinterpret_cast<const typename FloatVecs<W>::Memory*>(p);
}
template <int W>
inline typename FloatVecs<W>::Memory& vec_at(float* p) noexcept {
    return *reinterpret_cast<typename FloatVecs<W>::Memory*>(p);
}

#if defined(__x86_64__)

inline bool cpu_has_avx2() noexcept {
    static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has_avx2;
}

template <typename Loop, typename... Args>
__attribute__((target("avx2"))) void run_avx2(Args... args) noexcept {
    Loop::template run<8>(args...);
}

template <typename Loop, typename... Args>
void run_vectorised(Args... args) noexcept {
    if (cpu_has_avx2()) {
        run_avx2<Loop>(args...);
    } else {
        Loop::template run<4>(args...);
    }
}

#else

template <typename Loop, typename... Args>
void run_vectorised(Args... args) noexcept {
    Loop::template run<4>(args...);
}

#endif

}  // namespace telv::image_proc::detail

// A loop's run<W> is inlined into the dispatcher's AVX2 and baseline functions, so that it is
// compiled once for each.
#define TELV_VECTOR_LOOP [[gnu::always_inline]] static inline

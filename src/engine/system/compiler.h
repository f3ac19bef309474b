#pragma once

// What the engine takes from the compiler beyond standard C++: GCC and
// Clang builtins, and MSVC's intrinsics where they differ. The functions are
// not noexcept: GCC marks an inlined noexcept call as a region that must not
// throw, which changes the code of the reverse pass's walk around it.
#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace korvel::compiler {

// The index of the lowest set bit of `bits`, which is not zero.
inline std::size_t lowest_set_bit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return index;
#else
    return static_cast<std::size_t>(__builtin_ctzll(bits));
#endif
}

// Starts fetching the cache line at `address` for a read soon; a hint, which
// MSVC gets only on x86-64.
inline void prefetch(const void* address) {
#if defined(_MSC_VER) && !defined(__clang__)
#if defined(_M_X64)
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    (void)address;
#endif
#else
    __builtin_prefetch(address);
#endif
}

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
// The register state the system saves on a switch of task (XCR0), which
// says which vector registers a program may use. XGETBV exists only where
// the system has enabled it (leaf 1, ecx bit 27).
inline unsigned saved_register_state() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return 0;
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return low;
}

// The feature bits of leaf 7 in ebx, or 0 where the processor has no leaf 7.
inline unsigned extended_features() {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 ? b : 0;
}

// Whether the processor has AVX2 and the system saves its registers. Asked
// of the processor itself: __builtin_cpu_supports answers false for every
// feature in builds whose runtime library never fills in its table (zig's).
inline bool cpu_has_avx2() {
    unsigned a, b, c, d;
    // Leaf 1: AVX (ecx bit 28).
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 28)) == 0) return false;
    // XCR0: the SSE (bit 1) and AVX (bit 2) state. Leaf 7: AVX2 (ebx bit 5).
    return (saved_register_state() & 0x6u) == 0x6u && (extended_features() & (1u << 5)) != 0;
}

// Whether the processor has AVX2 and AVX-512F and the system saves the
// 512-bit registers: in XCR0 beside the AVX state, the mask registers
// (bit 5), the upper halves of zmm0 to zmm15 (bit 6) and zmm16 to zmm31
// (bit 7). Leaf 7: AVX-512F (ebx bit 16).
inline bool cpu_has_avx512f() {
    return cpu_has_avx2() && (saved_register_state() & 0xE6u) == 0xE6u &&
           (extended_features() & (1u << 16)) != 0;
}
#endif

}  // namespace korvel::compiler

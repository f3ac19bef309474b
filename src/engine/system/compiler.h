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
// Whether the processor, and the system's saving of its registers, allow
// AVX2 instructions.
inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace korvel::compiler

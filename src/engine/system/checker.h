#pragma once

// Note [Checker hooks]: the node pool hands out slots of blocks it maps
// itself, so a memory checker sees a block as one piece of memory, all of it
// valid, unless it is told which slots are live. The pool tells it through
// these hooks, defined once for each checker:
//
// - valgrind's memcheck, in builds with KORVEL_VALGRIND defined (make
//   memcheck): a live slot is a block of its own, as if from malloc, and a
//   free slot cannot be touched;
// - AddressSanitizer, in builds with it: free slots are poisoned, a slot is
//   unpoisoned while it is live;
// - nothing, in every other build: the hooks are empty, and a checked build
//   runs the same pool as the shipped one.
//
// A slot given back is taken again by the next node made (Note [Node pool]),
// so a slot read after it was given back is caught only until then.
#include <cstddef>

#if defined(KORVEL_VALGRIND)
#include <valgrind/memcheck.h>
#define KORVEL_CHECKER_MEMCHECK 1
#elif defined(__SANITIZE_ADDRESS__)
#define KORVEL_CHECKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_CHECKER_ASAN 1
#endif
#endif

#if defined(KORVEL_CHECKER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace korvel::checker {

#if defined(KORVEL_CHECKER_MEMCHECK)

// `slots`: the part of a new block where its slots lie, all of them free.
inline void block_made(void* slots, std::size_t bytes) noexcept { VALGRIND_MAKE_MEM_NOACCESS(slots, bytes); }
// `block`: a whole block about to go back to the system; memcheck follows
// the unmapping itself.
inline void block_freed(void*, std::size_t) noexcept {}
inline void slot_live(void* slot, std::size_t bytes) noexcept { VALGRIND_MALLOCLIKE_BLOCK(slot, bytes, 0, 0); }
inline void slot_freed(void* slot, std::size_t) noexcept { VALGRIND_FREELIKE_BLOCK(slot, 0); }

#elif defined(KORVEL_CHECKER_ASAN)

inline void block_made(void* slots, std::size_t bytes) noexcept { ASAN_POISON_MEMORY_REGION(slots, bytes); }
// The system may map these addresses again for anyone: no poison may stay.
inline void block_freed(void* block, std::size_t bytes) noexcept { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }
inline void slot_live(void* slot, std::size_t bytes) noexcept { ASAN_UNPOISON_MEMORY_REGION(slot, bytes); }
inline void slot_freed(void* slot, std::size_t bytes) noexcept { ASAN_POISON_MEMORY_REGION(slot, bytes); }

#else

inline void block_made(void*, std::size_t) noexcept {}
inline void block_freed(void*, std::size_t) noexcept {}
inline void slot_live(void*, std::size_t) noexcept {}
inline void slot_freed(void*, std::size_t) noexcept {}

#endif

}  // namespace korvel::checker

// The primitives of Note [System memory] on Windows: VirtualAlloc and
// VirtualFree. A mapping goes back only whole, new mappings start at
// multiples of the allocation granularity (64 KiB), pages are never moved,
// and huge pages need a privilege that a Python process does not hold, so
// none are asked for.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "memory.h"

namespace korvel::system {

PageTraits page_traits() noexcept {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return {info.dwPageSize, info.dwAllocationGranularity, false};
}

void* map_pages(std::size_t bytes, void* at) noexcept {
    return VirtualAlloc(at, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

void* remap_pages(void*, std::size_t, std::size_t) noexcept { return nullptr; }

void advise_huge_pages(void*, std::size_t) noexcept {}

}  // namespace korvel::system

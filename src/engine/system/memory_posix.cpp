// The primitives of Note [System memory] on Linux, macOS and the other Unix
// systems: mmap and munmap, which free in parts; on Linux, mremap moves a
// mapping's pages and madvise gives huge pages on request.
#include <sys/mman.h>
#include <unistd.h>

#include "memory.h"

namespace korvel::system {

PageTraits page_traits() noexcept {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return {page, page, true};
}

void* map_pages(std::size_t bytes, void* at) noexcept {
    void* pages = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void* pages, std::size_t bytes) noexcept { munmap(pages, bytes); }

void* remap_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) noexcept {
#if defined(__linux__)
    void* moved = mremap(pages, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
#else
    (void)pages, (void)old_bytes, (void)new_bytes;
    return nullptr;
#endif
}

void advise_huge_pages(void* pages, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    madvise(pages, bytes, MADV_HUGEPAGE);
#else
    (void)pages, (void)bytes;
#endif
}

}  // namespace korvel::system

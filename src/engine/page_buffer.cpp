/*
 * Maps, grows and unmaps anonymous memory in whole pages; the caller must keep the current byte
 * count, since resizing and freeing derive the mapped length from it.
 */
#include "page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace korvel {

namespace {

std::size_t whole_pages(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Keeps the sum below from wrapping; with 4096-byte pages, 4097 bytes round up to 8192.
    if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* resize_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) {
    const std::size_t size = whole_pages(new_bytes);
    void* resized = pages == nullptr
                        ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                        : mremap(pages, whole_pages(old_bytes), size, MREMAP_MAYMOVE);
    // A failed mremap leaves the old pages mapped, still the caller's to free.
    if (resized == MAP_FAILED) throw std::bad_alloc();
    return resized;
}

void free_pages(void* pages, std::size_t bytes) noexcept {
    if (pages != nullptr) munmap(pages, whole_pages(bytes));
}

}  // namespace korvel

#pragma once
// Large buffers that are written once right after they are allocated (such as
// a gradient the size of a whole prediction) cost one page fault per 4 KiB on
// first touch, more than the writing itself. Backing them with transparent
// huge pages, where the kernel offers them, turns that into one fault per
// 2 MiB. Contents never change; only the mapping of the memory does.
#include <cstddef>

namespace nt {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes);
// returns whether the kernel took the advice (false for a range that holds no
// whole huge page, or where transparent huge pages are unavailable).
bool advise_huge_pages(void* data, size_t bytes);

}  // namespace nt

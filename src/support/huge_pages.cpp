/*
 * Asks the kernel to back the aligned 2 MiB stretches inside a buffer with huge pages, and returns
 * false when none fits or the request fails.
 */
#include "support/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace nt {

bool advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  if (begin > UINTPTR_MAX - kHugePage || bytes > UINTPTR_MAX - begin) return false;
  // Rounding inwards keeps the advice off neighbouring memory: 3 MiB starting at address 1 MiB
  // gives 2 MiB to 4 MiB.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (first >= last) return false;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
#else
  (void)data;
  (void)bytes;
  return false;
#endif
}

}  // namespace nt

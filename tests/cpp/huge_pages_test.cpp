#include "support/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TEST(HugePages, RangesWithoutAWholeHugePageAreLeftAlone) {
  alignas(64) static char small[4096];
  EXPECT_FALSE(nt::advise_huge_pages(small, sizeof small));
  EXPECT_FALSE(nt::advise_huge_pages(small, 0));
  EXPECT_FALSE(nt::advise_huge_pages(reinterpret_cast<void*>(UINTPTR_MAX - 4095), 4096));
}

TEST(HugePages, AdvisedMemoryKeepsItsContents) {
  const size_t bytes = size_t{9} << 20;
  char* data = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(data, nullptr);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7);
  // The advice may be refused (no transparent huge pages); either way the
  // memory stays as it was and usable.
  nt::advise_huge_pages(data + 1, bytes - 1);
  for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(data[i], static_cast<char>(i * 7));
  std::memset(data, 0, bytes);
  EXPECT_EQ(data[bytes - 1], 0);
  std::free(data);
}

}  // namespace

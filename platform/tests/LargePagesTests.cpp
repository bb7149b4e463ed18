#include "platform/LargePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Platform::LargePages::blockSize;

// How many of the first `pages` small pages of `block` are resident.
std::size_t residentPages(void* block, std::size_t pages) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> states(pages);
  if (::mincore(block, pages * page, states.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char state : states) resident += state & 1;
  return resident;
}

TEST(LargePages, BlocksAreAlignedZeroedAndPreparedOnlyWhereAsked) {
  void* block = Platform::LargePages::allocateBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % blockSize, 0U);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(residentPages(block, 32), 0U);

  // The pages a scan cuts from next come in at once; those beyond stay untouched.
  if (!Platform::LargePages::prepare(block, 16 * page)) {
    Platform::LargePages::releaseBlock(block);
    GTEST_SKIP() << "this kernel cannot populate pages ahead";
  }
  EXPECT_EQ(residentPages(block, 16), 16U);
  EXPECT_EQ(residentPages(static_cast<char*>(block) + 16 * page, 16), 0U);
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t at = 0; at < 32 * page; at += 512) EXPECT_EQ(bytes[at], 0) << at;
  Platform::LargePages::releaseBlock(block);
}

}  // namespace

#include "platform/memory.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Under AddressSanitizer the sanitizer's allocator holds freed memory, out
// of the system allocator's reach. g++ says so with __SANITIZE_ADDRESS__;
// Debian 12's clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSystemAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif
#else
constexpr bool kSystemAllocator = true;
#endif

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// 64 MiB written and freed in the middle of the heap: blocks small enough
// not to be mapped on their own, and one block kept after them, so nothing
// but a trim can give their pages back.
class FreedWorkspace : public ::testing::Test {
 protected:
  static constexpr size_t kFreed = 64 * kMiB;
  static constexpr size_t kBlock = 64 * 1024;

  void SetUp() override {
    if (!kSystemAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kFreed / kBlock; ++i) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      std::memset(blocks.back().get(), 1, kBlock);
    }
    fence_ = std::make_unique<char[]>(kBlock);
    blocks.clear();
    resident_after_free_ = resident_bytes();
  }

  std::unique_ptr<char[]> fence_;
  size_t resident_after_free_ = 0;
};

TEST_F(FreedWorkspace, StaysResidentWhileWithinWhatIsKept) {
  release_free_memory(kFreed + 32 * kMiB);
  EXPECT_GT(resident_bytes(), resident_after_free_ - kFreed / 8);
}

TEST_F(FreedWorkspace, GoesBackBeyondWhatIsKept) {
  release_free_memory(8 * kMiB);
  EXPECT_LT(resident_bytes(), resident_after_free_ - kFreed / 2);
}

}  // namespace
}  // namespace korvel::platform

/*
 * Compares host_name with the kernel's hostname file, minus its trailing newline, and requires it
 * to be non-empty.
 */
#include "platform/host.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

TEST(HostName, IsTheKernelsHostName) {
  std::string expected = testing::read_file("/proc/sys/kernel/hostname");
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_FALSE(host_name().empty());
  EXPECT_EQ(host_name(), expected);
}

}  // namespace
}  // namespace korvel::platform

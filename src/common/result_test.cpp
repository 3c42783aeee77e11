/*
 * Tests Result: half fails on odd numbers, and quarter chains two halves through KORVEL_TRY, so
 * the first error is passed on unchanged.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvel {
namespace {

Result<int> half(int n) {
  if (n % 2) return TextError{"нечётное"};
  return n / 2;
}

Result<int> quarter(int n) {
  auto h = half(n);
  KORVEL_TRY(h);
  // For 6 the first half gives 3, so this second call is the one that fails.
  return half(*h);
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(*half(8), 4);
  auto odd = half(3);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text, "нечётное");
}

TEST(Result, TryPassesTheFirstErrorOn) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().text, "нечётное");
}

TEST(Result, SameValueAndErrorTypeNeedExplicitFailure) {
  Result<std::string, std::string> good = std::string("да");
  // A bare std::string converts to both T and E, which turns off the error constructor, so fail()
  // must mark it as the error.
  Result<std::string, std::string> bad = fail(std::string("нет"));
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(bad.error(), "нет");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> p = std::make_unique<int>(7);
  EXPECT_EQ(*std::move(p).value(), 7);
  Result<void> done;
  Result<void> failed = TextError{"нет"};
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(failed.error().text, "нет");
}

}  // namespace
}  // namespace korvel

#include "common/optional_id.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvel {
namespace {

// An id goes in and comes out as itself, through std::optional both ways;
// none stays none; and it compares as the std::optional it stands for.
TEST(OptionalIdTest, ReadsAndComparesAsTheOptionalItStandsFor) {
  const std::optional<int64_t> cases[] = {std::nullopt, 1, 2, 42, std::numeric_limits<int64_t>::max()};
  for (const auto& a : cases) {
    const OptionalId id(a);
    EXPECT_EQ(id.has_value(), a.has_value());
    EXPECT_EQ(static_cast<bool>(id), a.has_value());
    EXPECT_EQ(id.value_or(-7), a.value_or(-7));
    if (a) {
      EXPECT_EQ(*id, *a);
    }
    EXPECT_EQ(std::optional<int64_t>(id), a);
    EXPECT_EQ(id.optional(), a);
    EXPECT_TRUE(id == a);
    EXPECT_TRUE(a == id);
    EXPECT_EQ(id == std::nullopt, !a.has_value());
    EXPECT_EQ(std::nullopt == id, !a.has_value());
    for (const auto& b : cases) {
      EXPECT_EQ(id == OptionalId(b), a == b);
      EXPECT_EQ(id != OptionalId(b), a != b);
      EXPECT_EQ(id == b, a == b);
      EXPECT_EQ(b == id, a == b);
      if (b) {
        EXPECT_EQ(id == *b, a == *b);
        EXPECT_EQ(*b == id, a == *b);
      }
    }
  }
}

// Assignment takes an id, none or a std::optional, as std::optional's does.
TEST(OptionalIdTest, AssignmentTakesAnIdNoneOrAnOptional) {
  OptionalId id;
  EXPECT_FALSE(id.has_value());
  id = 5;
  EXPECT_EQ(id, 5);
  id = std::nullopt;
  EXPECT_EQ(id, std::nullopt);
  id = std::optional<int64_t>(9);
  EXPECT_EQ(id, 9);
  id = std::optional<int64_t>();
  EXPECT_EQ(id, OptionalId());
  // The value that stands for none is never equal to a real id, and no id
  // compares equal to it.
  EXPECT_FALSE(OptionalId() == OptionalId::kNone);
  EXPECT_FALSE(OptionalId(1) == std::optional<int64_t>(OptionalId::kNone));
  EXPECT_EQ(sizeof(OptionalId), 8u);
}

}  // namespace
}  // namespace korvel

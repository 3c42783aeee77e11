/*
 * Checks that conflict_original_name undoes conflict_file_name at copies 1, 2 and 12, including
 * for dotfiles, extensionless names, multi-dot names and a name that already holds a mark. It also
 * checks that names conflict_file_name never writes are rejected.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/operations.h"

namespace korvel::engine {
namespace {

TEST(ConflictOriginalName, UndoesEachNameThePassGivesACopy) {
  for (const char* name : {"план.xlsx", ".bashrc", "README", "a.tar.gz", "x (конфликт, ПК 2020-01-01 00-00).txt"}) {
    for (int copy : {1, 2, 12}) {
      EXPECT_EQ(conflict_original_name(conflict_file_name(name, "2026-12-15 17-02", copy)), std::string(name))
          << name << " " << copy;
    }
  }
}

TEST(ConflictOriginalName, TakesNoOtherName) {
  // Rejected: no mark, a time without its clock part, a copy " (1)", text after ')', an empty
  // base, a two-dot tail and a letter in the date.
  for (const char* name : {"план.xlsx", "a (конфликт, ПК 2026-12-15).txt", "a (конфликт, ПК 2026-12-15 17-02) (1).txt",
                           "a (конфликт, ПК 2026-12-15 17-02)x.txt", " (конфликт, ПК 2026-12-15 17-02).txt",
                           "a (конфликт, ПК 2026-12-15 17-02).b.c", "a (конфликт, ПК 2026-1x-15 17-02).txt"}) {
    EXPECT_EQ(conflict_original_name(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace korvel::engine

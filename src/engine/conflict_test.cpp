/*
 * Checks conflict_file_name with a fixed time. The mark goes before the last dot. A name with no
 * dot, or whose only dot leads it, takes the mark at the end. Copies from 2 on add " (n)" after
 * the mark.
 */
#include <gtest/gtest.h>

#include "engine/operations.h"

namespace korvel::engine {
namespace {

TEST(ConflictName, PutsTheMarkBeforeTheLastExtension) {
  struct Case {
    const char* name;
    int copy;
    const char* expected;
  } cases[] = {
      {"Отчёт.docx", 1, "Отчёт (конфликт, ПК 2024-05-06 14-07).docx"},
      {".bashrc", 1, ".bashrc (конфликт, ПК 2024-05-06 14-07)"},
      {"archive.tar.gz", 1, "archive.tar (конфликт, ПК 2024-05-06 14-07).gz"},
      {"README", 1, "README (конфликт, ПК 2024-05-06 14-07)"},
      {"Отчёт.docx", 2, "Отчёт (конфликт, ПК 2024-05-06 14-07) (2).docx"},
      {".bashrc", 3, ".bashrc (конфликт, ПК 2024-05-06 14-07) (3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_file_name(c.name, "2024-05-06 14-07", c.copy), c.expected);
}

}  // namespace
}  // namespace korvel::engine

// The list of recent changes, as passes against the real server leave it.
#include <algorithm>

#include "common/product.h"
#include "engine_fixture.h"

namespace korvel::engine::testing {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Reads through recent_items on the shared state, so each check sees the personal and company
// lists merged into one.
class Recent : public EngineTest {
 protected:
  // The newest events as (path, action), newest first.
  Events events() {
    Events out;
    // Flattened to (path, action) pairs so whole lists compare with EXPECT_EQ and print on a
    // failure.
    for (const store::RecentEvent& event : recent_items(shared())) out.emplace_back(event.path, event.action);
    return out;
  }
};

TEST_F(Recent, EachKindOfChangeLeavesItsRowNewestFirst) {
  write("мой.txt", "мой");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(events(), (Events{{"мой.txt", "sent"}}));

  server_put("с диска.txt", "с диска");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(events().front(), (std::pair<std::string, std::string>{"с диска.txt", "received"}));

  server_delete({entry("с диска.txt")->node_id});
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(events().front(), (std::pair<std::string, std::string>{"с диска.txt", "trash"}));

  fs::remove(at("мой.txt"));
  ASSERT_TRUE(sync().ok());
  // A file removed on this computer is held rather than deleted on the drive, so its row reads
  // "held", not "trash".
  EXPECT_EQ(events().front(), (std::pair<std::string, std::string>{"мой.txt", "held"}));

  write("общий.txt", "общий");
  ASSERT_TRUE(sync().ok());
  server_put("общий.txt", "правка с другого ПК");
  edit("общий.txt", "правка здесь");
  // Both sides change before one pull and one pass, so that pass meets the two edits together and
  // records a conflict.
  ASSERT_TRUE(pull_changes(personal(), client()).ok());
  ASSERT_TRUE(pass().ok());

  const Events all = events();
  std::string listed;
  for (const auto& [path, action] : all) listed += path + " " + action + "\n";
  // The expected eight rows are the four from the earlier steps, plus the send of «общий.txt», its
  // conflict, the drive's version arriving and the copy being sent.
  ASSERT_EQ(all.size(), 8u) << listed;
  // The copy is sent after the drive's version arrived, which follows the
  // conflict itself.
  EXPECT_EQ(all[0].second, "sent");
  // Only this part of the copy's name is checked.
  EXPECT_NE(all[0].first.find("(конфликт, ПК "), std::string::npos) << all[0].first;
  EXPECT_EQ((Events(all.begin() + 1, all.end())),
            (Events{{"общий.txt", "received"},
                    {"общий.txt", "conflict"},
                    {"общий.txt", "sent"},
                    {"мой.txt", "held"},
                    {"с диска.txt", "trash"},
                    {"с диска.txt", "received"},
                    {"мой.txt", "sent"}}));
  // The same list survives the databases being opened again.
  auto reopened = store::Database::open(work_->path() / "state.db");
  ASSERT_TRUE(reopened.ok());
  // The reopened database still loads the same eight rows, so the list is stored rather than kept
  // only in memory.
  EXPECT_EQ((*reopened)->load_recent().size(), 8u);
}

TEST_F(Recent, ACompanyFileShowsUnderTheCompanyFolder) {
  admin({"add-company", "Ромашка"});
  const int64_t dept = std::stoll(admin({"add-company-folder", "Ромашка", "Отдел"}));
  admin({"add-member", "Ромашка", kEmail});
  put_into(dept, "план.txt", "план");

  ASSERT_TRUE(sync_company().ok());

  // A company file's path is shown under product::kCompanyFolder, with its folder name in between.
  EXPECT_EQ(events(), (Events{{std::string(product::kCompanyFolder) + "/Отдел/план.txt", "received"}}));
}

TEST_F(Recent, BothListsMeetNewestFirstAndStopAtAHundred) {
  // The personal rows are f0 to f119, with first fields 2 to 121, and the company row has 60.
  // Keeping a hundred newest gives f119 to f21 (first fields 121 to 23, which is 99 rows) plus the
  // company row.
  for (int n = 0; n < 120; ++n) personal().add_recent(store::RecentEvent{2 + n, "f" + std::to_string(n), "sent"});
  company().add_recent(store::RecentEvent{60, "Файлы компании/a.txt", "received"});
  const Events all = events();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(store::kRecentKept));
  EXPECT_EQ(all.front().first, "f119");
  EXPECT_EQ(all.back().first, "f21");
  EXPECT_NE(std::find(all.begin(), all.end(), std::pair<std::string, std::string>{"Файлы компании/a.txt", "received"}),
            all.end());
}

}  // namespace
}  // namespace korvel::engine::testing

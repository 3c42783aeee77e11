/*
 * Checks `decide` as a table: each row gives the marks already told and the facts of one moment,
 * then the notices and marks expected afterwards, so one row's expected marks are the next related
 * row's input. The helpers build Facts with exactly one part set, and Marks with exactly one field
 * set. A second test sends Marks through their text and back, and checks that unreadable or
 * wrongly typed text reads as nothing told.
 */
#include <gtest/gtest.h>

#include "notify/notify.h"

namespace korvel::notify {
namespace {

// A fixed clock makes each age exact: a source last copied at kNow - 7 * kDay is exactly
// kStaleSeconds old, the edge at which judge_source tells it, and 6 days is just under it.
constexpr int64_t kNow = 2'000'000'000;
constexpr int64_t kDay = 24 * 3600;

Facts::Sync sync(const std::string& state, const std::string& message = "",
                 std::vector<std::string> pending = {}) {
  return {state, message, std::move(pending)};
}

// Every source has id 7, the key source_told uses, so its marks land in the same slot in input and
// expected output. last_ok defaults to one day old, far from stale.
SourceFacts source(const std::string& state, std::optional<int64_t> last_ok = kNow - kDay,
                   const std::string& message = "") {
  return {7, "Документы", state, message, last_ok};
}

// One case: `told` and `now` go into decide; `notices` and `marks` are what it must return. `name`
// is streamed into any failure to show which row broke.
struct Row {
  const char* name;
  Marks told;
  Facts now;
  std::vector<Notice> notices;
  Marks marks;
};

// Each with_ helper sets only one optional part and `now`. The parts left empty are not judged, so
// their marks must pass through unchanged, as the last row checks with an empty Facts.
Facts with_sync(Facts::Sync s) {
  Facts f;
  f.sync = std::move(s);
  f.now = kNow;
  return f;
}

Facts with_sources(std::vector<SourceFacts> sources) {
  Facts f;
  f.sources = std::move(sources);
  f.now = kNow;
  return f;
}

Facts with_version(const std::string& version) {
  Facts f;
  f.version = version;
  f.now = kNow;
  return f;
}

Marks guard_told() {
  Marks m;
  m.guard = true;
  return m;
}

Marks pending_told(std::set<std::string> paths) {
  Marks m;
  m.pending = std::move(paths);
  return m;
}

Marks source_told(std::set<std::string> marks) {
  Marks m;
  m.sources[7] = std::move(marks);
  return m;
}

Marks version_told(const std::string& version) {
  Marks m;
  m.version = version;
  return m;
}

// The body is the sync message with the fixed sentence appended, exactly as judge_sync joins them.
const Notice kGuard{"Синхронизация приостановлена",
                    "Изменено сразу 51 файлов. Откройте Korvel и подтвердите, если изменения ваши", kSyncTab};
const Notice kOnePending{"Удалено на компьютере",
                         "«Фото/a.jpg» удалён на компьютере, но остался на диске. Решите, удалить ли его и там",
                         kSyncTab};
// The count is of fresh paths only: with "Фото/a.jpg" already told, "b.txt" and "c.txt" give 2,
// yet the expected marks hold all three.
const Notice kTwoPending{"Удалено на компьютере",
                         "Удалено на компьютере: 2. На диске всё осталось: решите, удалить ли и там", kSyncTab};
const Notice kFailed{"Резервная копия не сделана", "«Документы»: Не скопировано файлов: 1. a.txt: нет доступа",
                     kBackupTab};
const Notice kStale{"Давно нет резервной копии", "«Документы» не копировалась 7 дней", kBackupTab};
// The stale mark carries the last_ok it was told for, so a copy that sets a newer last_ok drops
// this mark and a later staleness is told anew.
const std::string kStaleMark = "stale:" + std::to_string(kNow - 7 * kDay);

TEST(Decide, EachOccurrenceIsToldOnce) {
  const Row rows[] = {
      {"guard stops sync", {}, with_sync(sync("warning", "Изменено сразу 51 файлов")), {kGuard}, guard_told()},
      {"the same stop again", guard_told(), with_sync(sync("warning", "Изменено сразу 51 файлов")), {}, guard_told()},
      {"the stop is over", guard_told(), with_sync(sync("syncing")), {}, {}},
      {"one deletion", {}, with_sync(sync("idle", "", {"Фото/a.jpg"})), {kOnePending}, pending_told({"Фото/a.jpg"})},
      {"the same deletion again", pending_told({"Фото/a.jpg"}), with_sync(sync("idle", "", {"Фото/a.jpg"})), {},
       pending_told({"Фото/a.jpg"})},
      {"two more beside a told one", pending_told({"Фото/a.jpg"}),
       with_sync(sync("idle", "", {"Фото/a.jpg", "b.txt", "c.txt"})), {kTwoPending},
       pending_told({"Фото/a.jpg", "b.txt", "c.txt"})},
      {"signed out: the list says nothing", pending_told({"Фото/a.jpg"}), with_sync(sync("login")), {},
       pending_told({"Фото/a.jpg"})},
      {"a deletion decided is forgotten", pending_told({"Фото/a.jpg"}), with_sync(sync("idle")), {}, {}},
      {"a source fails", {},
       with_sources({source("error", kNow - kDay, "Не скопировано файлов: 1. a.txt: нет доступа")}), {kFailed},
       source_told({"failed"})},
      {"it is tried again", source_told({"failed"}), with_sources({source("running")}), {}, source_told({"failed"})},
      {"and fails again", source_told({"failed"}),
       with_sources({source("error", kNow - kDay, "Не скопировано файлов: 1. a.txt: нет доступа")}), {},
       source_told({"failed"})},
      {"copied at last", source_told({"failed"}), with_sources({source("ok")}), {}, {}},
      {"not copied for 7 days", {}, with_sources({source("busy", kNow - 7 * kDay)}), {kStale},
       source_told({kStaleMark})},
      {"still 7 days old", source_told({kStaleMark}), with_sources({source("busy", kNow - 7 * kDay)}), {},
       source_told({kStaleMark})},
      {"6 days old", {}, with_sources({source("busy", kNow - 6 * kDay)}), {}, {}},
      {"never copied is not stale", {}, with_sources({source("waiting", std::nullopt)}), {}, {}},
      {"a removed source is forgotten", source_told({"failed"}), with_sources({}), {}, {}},
      {"first run", {}, with_version("0.4.1"), {}, version_told("0.4.1")},
      {"same version", version_told("0.4.1"), with_version("0.4.1"), {}, version_told("0.4.1")},
      {"a new version", version_told("0.4.1"), with_version("0.4.2"),
       {{"Korvel обновлён", "Установлена версия 0.4.2", kSyncTab}}, version_told("0.4.2")},
      {"parts not known are left as they were", guard_told(), Facts{}, {}, guard_told()},
  };
  // Every row starts from its own `told`, and decide keeps no state of its own, so the rows do not
  // depend on one another's order.
  for (const Row& row : rows) {
    Decision decision = decide(row.told, row.now);
    EXPECT_EQ(decision.notices, row.notices) << row.name;
    EXPECT_EQ(decision.marks, row.marks) << row.name;
  }
}

TEST(Marks, SurviveTheirTextAndUnreadableTextIsNothingTold) {
  Marks marks;
  marks.guard = true;
  marks.pending = {"a.txt", "Файлы компании/b.txt"};
  marks.sources[3] = {"failed", "stale:100"};
  marks.version = "0.4.1";
  // The round trip covers a non-ASCII path and a numeric source id, which becomes a JSON object
  // key and must parse back to 3.
  EXPECT_EQ(Marks::from_text(marks.to_text()), marks);
  // Empty text does not parse and an array is not an object. In the last text `guard` is a string
  // and the source key "x" is not a number, so each field is skipped and the result equals default
  // Marks.
  EXPECT_EQ(Marks::from_text(""), Marks{});
  EXPECT_EQ(Marks::from_text("[1,2]"), Marks{});
  EXPECT_EQ(Marks::from_text(R"({"guard":"yes","sources":{"x":["failed"]}})"), Marks{});
}

}  // namespace
}  // namespace korvel::notify

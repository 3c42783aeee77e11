/*
 * Table-driven GoogleTest cases fix the behaviour of the pure backup rules: folder and drive name
 * cleaning, unique numbering, path containment, parsing of the 1C base list, the schedule and run
 * outcomes. Each table loop streams the case input or name, so a failure shows which row broke.
 * The schedule cases build sources through a small helper with a fixed id. The last-success format
 * test sets TZ to UTC and calls tzset so that local time formatting is predictable.
 */
#include <time.h>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "platform/test_support.h"

namespace korvel::backup {
namespace {

TEST(FolderName, CleansTextIntoOneDriveName) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Documents", "Documents"},
      {"a/b", "a-b"},
      {"a\\b", "a-b"},
      {std::string("tab\there\nnul") + '\0' + "x", "tab-here-nul-x"},
      {"  ..Отчёты.. ", "Отчёты"},
      {". . .", "Папка"},
      {" .. ", "Папка"},
      {"", "Папка"},
      {". name .", "name"},
      {"\xFF" "abc", "\xEF\xBF\xBD" "abc"},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  // The cases cover separators, control bytes, dot and space trimming down to the fallback name,
  // lossy UTF-8 repair and the length cut.
  for (const Case& c : cases) EXPECT_EQ(folder_name(c.in), c.out) << c.in;

  std::string cyrillic;
  for (int i = 0; i < 250; ++i) cyrillic += "ж";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "ж";
  // Each "ж" is two bytes in UTF-8, so a cut at 200 bytes would keep only 100 of them.
  EXPECT_EQ(folder_name(cyrillic), expected) << "characters, not bytes, are counted";
}

TEST(DriveName, KeepsUtf8AndWritesEveryOtherByteSoNamesStayApart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Отчёт.xls", "Отчёт.xls"},
      {"100%41 и %zz.txt", "100%41 и %zz.txt"},  // UTF-8: kept as it is
      {"\xD1\xF7\xE5\xF2.xls", "%D1%F7%E5%F2.xls"},
      {"\xC0\xEA\xF2\xFB.xls", "%C0%EA%F2%FB.xls"},
      {"100%41\xFF", "100%2541%FF"},
      {"%\xFF", "%%FF"},
      {"%4", "%4"},
      {"a%4\xFF", "a%4%FF"},
      {"ж\xD0", "ж%D0"},          // a character cut short
      {"\xED\xA0\x80", "%ED%A0%80"},  // a surrogate
      {"\xC0\xAF", "%C0%AF"},      // an overlong "/"
  };
  // Names already valid are untouched. The rest show escaping of invalid bytes and of '%' followed
  // by two hex digits, while "%4" and "%zz" stay as they are.
  for (const Case& c : cases) EXPECT_EQ(drive_name(c.in), c.out) << c.in;
}

TEST(UniqueName, NumbersFromTwoUntilFree) {
  EXPECT_EQ(unique_name("Documents", {}), "Documents");
  EXPECT_EQ(unique_name("Documents", {"Documents"}), "Documents (2)");
  EXPECT_EQ(unique_name("Documents", {"Documents", "Documents (2)"}), "Documents (3)");
  // Names differing only in case do not collide.
  EXPECT_EQ(unique_name("Documents", {"documents"}), "Documents") << "byte-wise comparison";
  // The lowest free number is chosen, not the one after the highest taken.
  EXPECT_EQ(unique_name("A", {"A", "A (3)"}), "A (2)");
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/home/a", "/home/a"));
  EXPECT_TRUE(path_within("/home/a/b", "/home/a"));
  // An empty last component of outer, from its trailing slash, ends the comparison with a match.
  EXPECT_TRUE(path_within("/home/a/b", "/home/a/"));
  EXPECT_FALSE(path_within("/home/ab", "/home/a"));
  EXPECT_FALSE(path_within("/home", "/home/a"));
  // The root alone contains every absolute path.
  EXPECT_TRUE(path_within("/anything", "/"));
}

TEST(ParseIbases, ListsFileBasesByTheRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<OneCBase> bases;
  } cases[] = {
      {"quoted value ended by ;",
       "[Торговля]\nConnect=File=\"/srv/bases/Trade/\";\n",
       {{"Торговля", "/srv/bases/Trade"}}},
      {"single quotes and other keys",
       "[Склад]\nConnect=Usr=x;File='/srv/Склад';Locale=ru\n",
       {{"Склад", "/srv/Склад"}}},
      {"unquoted to ;", "[B]\nConnect=File=/srv/b//;Usr=x\n", {{"B", "/srv/b"}}},
      {"key in any case, value as written", "[B]\nConnect=FILE=/Srv/Mixed\n", {{"B", "/Srv/Mixed"}}},
      {"server base skipped", "[Server]\nConnect=Srvr=\"host\";Ref=\"trade\";\n", {}},
      {"duplicates by letter case", "[A]\nConnect=File=\"/srv/Base\";\n[B]\nConnect=File=\"/SRV/base\";\n",
       {{"A", "/srv/Base"}}},
      {"no bracket line", "Connect=File=\"/srv/x\";\n", {{"База 1С", "/srv/x"}}},
      {"empty bracket name", "[]\nConnect=File=\"/srv/x\";\n", {{"База 1С", "/srv/x"}}},
      {"BOM and CRLF", "\xEF\xBB\xBF[Бух]\r\nConnect=File=\"/srv/buh\";\r\nID=1\r\n", {{"Бух", "/srv/buh"}}},
      {"surrounding white space", "  [W]  \n   Connect=File=\"/srv/w \";  \n", {{"W", "/srv/w"}}},
      {"empty value", "[E]\nConnect=File=\"\";\n", {}},
      {"Connect is case-sensitive", "[C]\nconnect=File=\"/srv/c\";\n", {}},
      {"unclosed quote runs to the end", "[U]\nConnect=File=\"/srv/u\n", {{"U", "/srv/u"}}},
      {"name kept for later bases", "[Same]\nConnect=File=/a\nConnect=File=/b\n", {{"Same", "/a"}, {"Same", "/b"}}},
  };
  // Covers quoting styles, key case, server bases, duplicates, BOM with CRLF, white space, empty
  // values and section names carried over.
  for (const Case& c : cases) EXPECT_EQ(parse_ibases(c.text), c.bases) << c.name;
}

// After trimming, the value is "\"/srv/w\"" with its quotes, because the text ahead of ';' is
// taken unquoted.
TEST(ParseIbases, QuotedValueAfterWhiteSpaceIsNotAQuote) {
  // The value begins right after "file="; a space there means no quote.
  EXPECT_EQ(parse_ibases("[W]\nConnect=File= \"/srv/w\" ;\n"),
            (std::vector<OneCBase>{{"W", "\"/srv/w\""}}));
}

// every_hours defaults to 1, so most rows test against 3600 s.
store::BackupSource source(const std::string& state, std::optional<int64_t> last_run, int64_t every = 1) {
  store::BackupSource s;
  s.id = 1;
  s.state = state;
  s.last_run = last_run;
  s.every_hours = every;
  return s;
}

TEST(IsDue, FollowsTheScheduleRules) {
  // Large enough that t minus four hours is still positive.
  const int64_t t = 1'000'000;
  struct Case {
    const char* name;
    store::BackupSource source;
    bool requested;
    int64_t now;
    bool due;
  } cases[] = {
      {"never run", source("waiting", std::nullopt), false, t, true},
      {"requested", source("ok", t), true, t, true},
      {"warning waits", source("warning", t - 100000), false, t, false},
      {"warning asked for", source("warning", t), true, t, true},
      {"busy before 15 minutes", source("busy", t - 899), false, t, false},
      {"busy at 15 minutes", source("busy", t - 900), false, t, true},
      {"error at 15 minutes", source("error", t - 900), false, t, true},
      {"offline at 15 minutes", source("offline", t - 900), false, t, true},
      {"running left behind", source("running", t - 900), false, t, true},
      {"ok within the hour", source("ok", t - 3599), false, t, false},
      {"ok after the hour", source("ok", t - 3600), false, t, true},
      {"ok every 4 hours", source("ok", t - 3600, 4), false, t, false},
      {"ok after 4 hours", source("ok", t - 4 * 3600, 4), false, t, true},
      {"ok daily", source("ok", t - 23 * 3600, 24), false, t, false},
      {"waiting with a start follows the hours", source("waiting", t - 900), false, t, false},
  };
  // "waiting" is not a retry state, so 900 s after a start is still short of the one-hour
  // schedule.
  for (const Case& c : cases) EXPECT_EQ(is_due(c.source, c.requested, c.now), c.due) << c.name;
}

TEST(OutcomeOf, BusyThenFailedThenSuccess) {
  const std::string one_c =
      "База открыта в 1С. Копия будет, когда из неё выйдут все пользователи: проверяем каждые 15 минут";
  EXPECT_EQ(outcome_of("1c", 1, 0, "", 50), (Outcome{std::nullopt, "busy", one_c}));
  // Busy files override failures, even with three failed.
  EXPECT_EQ(outcome_of("1c", 1, 3, "x: y", 50), (Outcome{std::nullopt, "busy", one_c}));
  EXPECT_EQ(outcome_of("folder", 2, 1, "x: y", 50),
            (Outcome{std::nullopt, "busy", "Файлов открыто в программах: 2. Скопируем, когда их закроют"}));
  EXPECT_EQ(outcome_of("folder", 0, 2, "a.txt: Permission denied", 50),
            (Outcome{50, "error", "Не скопировано файлов: 2. a.txt: Permission denied"}));
  // A run with no busy and no failed files records `now` as its success time.
  EXPECT_EQ(outcome_of("folder", 0, 0, "", 50), (Outcome{50, "ok", ""}));
}

TEST(FormatLastOk, TodayOrDayAndMonth) {
  platform::testing::ScopedEnv zone("TZ", "UTC");
  ::tzset();
  const int64_t march_7_0905 = 1772874300;  // 2026-03-07 09:05:00 UTC
  // One hour later is the same day, so the "today" form is used.
  EXPECT_EQ(format_last_ok(march_7_0905, march_7_0905 + 3600), "сегодня в 09:05");
  // A full day later, the day and month form is used.
  EXPECT_EQ(format_last_ok(march_7_0905, march_7_0905 + 86400), "07.03 в 09:05");
  // Midnight of the same day still counts as today.
  EXPECT_EQ(format_last_ok(march_7_0905 - 9 * 3600 - 300, march_7_0905), "сегодня в 00:00");
}

}  // namespace
}  // namespace korvel::backup

/*
 * Checks needs_local_digest and decide together against a table of rows, one per combination of
 * server node, entry and local file. Each row names the case, builds the three views from small
 * factories and gives the expected digest need and action. The parameterised test runs every row.
 */
#include "engine/decide.h"

#include <gtest/gtest.h>

namespace korvel::engine {
namespace {

// Three distinct 64-character hex digests standing for old, new and unrelated content.
const std::string kOld = std::string(64, 'a');
const std::string kNew = std::string(64, 'b');
const std::string kOther = std::string(64, 'c');

// The node id 7 matches entry()'s node_id, and the default size 10 matches the local items, so
// only the arguments make a row differ.
RemoteNode remote(std::optional<int64_t> version, std::optional<std::string> sha, int64_t size = 10) {
  RemoteNode n;
  n.id = 7;
  n.kind = "file";
  n.version_id = version;
  n.sha256 = digest_of_hex(sha);
  n.size = size;
  return n;
}

// Every entry records size 10 and mtime 1000. This is the baseline that kAsRecorded matches and
// kTouched and kOtherSize depart from.
store::Entry entry(std::optional<int64_t> version, std::optional<std::string> sha, bool missing = false,
                   bool restore = false) {
  store::Entry e;
  e.path = "f.txt";
  e.node_id = 7;
  e.kind = "file";
  e.version_id = version;
  e.sha256 = digest_of_hex(sha);
  e.size = 10;
  e.mtime = 1000;
  e.missing = missing;
  e.restore = restore;
  return e;
}

// Fields are size, mtime and is_folder. kTouched keeps the size and moves the time, so only a
// digest can tell whether content changed. kOtherSize changes both.
const LocalItem kAsRecorded{10, 1000, false};
const LocalItem kTouched{10, 2000, false};  // other time, maybe same content
const LocalItem kOtherSize{11, 2000, false};

struct Row {
  const char* name;
  std::optional<RemoteNode> r;
  std::optional<store::Entry> e;
  std::optional<LocalItem> l;
  std::optional<std::string> digest;  // what the local file hashes to, when asked
  // Must equal needs_local_digest's answer. It also decides whether `digest` reaches decide.
  bool digest_needed;
  Action expected;
};

// Lets gtest print a failing row by its name instead of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DecideRow : public ::testing::TestWithParam<Row> {};

TEST_P(DecideRow, GivesTheTablesAction) {
  const Row& row = GetParam();
  // Null pointers stand for absent views, as PathState expects.
  PathState s{row.r ? &*row.r : nullptr, row.e ? &*row.e : nullptr, row.l ? &*row.l : nullptr};
  EXPECT_EQ(needs_local_digest(s), row.digest_needed);
  // A row's digest is dropped unless it is needed, as the pass hashes only when asked. A row that
  // sets a digest it does not need therefore still sees nullopt.
  const std::optional<std::string> digest = row.digest_needed ? row.digest : std::nullopt;
  // Comparing names rather than enum values makes a failure print readable actions.
  EXPECT_EQ(action_name(decide(s, digest)), std::string(action_name(row.expected)));
}

// The last argument names each instance after its row, so row names must be unique and valid
// test-name characters.
INSTANTIATE_TEST_SUITE_P(
    FilePhase, DecideRow,
    ::testing::Values(
        // R, E and L present.
        Row{"LocalEditedRemoteNot", remote(1, kOld), entry(1, kOld), kOtherSize, kNew, true, Action::Upload},
        Row{"BothEditedToSameContent", remote(2, kNew), entry(1, kOld), kOtherSize, kNew, true, Action::Adopt},
        Row{"BothEditedDifferently", remote(2, kOther), entry(1, kOld), kOtherSize, kNew, true, Action::KeepBoth},
        Row{"BothEditedRemoteWithoutDigest", remote(2, std::nullopt), entry(1, kOld), kOtherSize, kNew, true,
            Action::KeepBoth},
        Row{"RemoteEditedLocalUntouched", remote(2, kNew), entry(1, kOld), kAsRecorded, {}, false, Action::Download},
        Row{"RemoteEditedLocalTouchedSameContent", remote(2, kNew), entry(1, kOld), kTouched, kOld, true,
            Action::Download},
        Row{"NeitherButTimeMoved", remote(1, kOld), entry(1, kOld), kTouched, kOld, true, Action::Adopt},
        Row{"NeitherButEntryMissing", remote(1, kOld), entry(1, kOld, true), kAsRecorded, {}, false, Action::Adopt},
        Row{"NothingDiffers", remote(1, kOld), entry(1, kOld), kAsRecorded, {}, false, Action::Nothing},
        Row{"EntryWithoutDigestCountsAsChanged", remote(1, kOld), entry(1, std::nullopt), kTouched, kOld, true,
            Action::Upload},
        Row{"AbsentVersionsAreEqual", remote(std::nullopt, kOld), entry(std::nullopt, kOld), kAsRecorded, {}, false,
            Action::Nothing},
        Row{"OneAbsentVersionIsAChange", remote(3, kNew), entry(std::nullopt, kOld), kAsRecorded, {}, false,
            Action::Download},
        // R and E, no L.
        Row{"RestoreAsked", remote(1, kOld), entry(1, kOld, false, true), std::nullopt, {}, false, Action::Download},
        Row{"RestoreAskedWhilePending", remote(1, kOld), entry(1, kOld, true, true), std::nullopt, {}, false,
            Action::Download},
        Row{"DeletedLocallyChangedRemotely", remote(2, kNew), entry(1, kOld), std::nullopt, {}, false,
            Action::Download},
        Row{"DeletedLocally", remote(1, kOld), entry(1, kOld), std::nullopt, {}, false, Action::MarkMissing},
        Row{"StillPending", remote(1, kOld), entry(1, kOld, true), std::nullopt, {}, false, Action::Nothing},
        Row{"PendingButChangedByAnotherDevice", remote(2, kNew), entry(1, kOld, true), std::nullopt, {}, false,
            Action::Download},
        // R only.
        Row{"NewOnServer", remote(1, kOld), std::nullopt, std::nullopt, {}, false, Action::Download},
        // R and L, no E.
        Row{"BothNewSameContent", remote(1, kOld), std::nullopt, kAsRecorded, kOld, true, Action::Adopt},
        Row{"BothNewDifferentContent", remote(1, kOld), std::nullopt, kAsRecorded, kNew, true, Action::KeepBoth},
        Row{"BothNewNoDigestSameSize", remote(1, std::nullopt, 10), std::nullopt, kAsRecorded, kOld, true,
            Action::CompareByCheckCopy},
        Row{"BothNewNoDigestOtherSize", remote(1, std::nullopt, 99), std::nullopt, kAsRecorded, {}, false,
            Action::KeepBoth},
        // E and L, no R.
        Row{"DeletedOnServerUnchangedHere", std::nullopt, entry(1, kOld), kAsRecorded, {}, false,
            Action::TrashAndForget},
        Row{"DeletedOnServerChangedHere", std::nullopt, entry(1, kOld), kTouched, {}, false, Action::Forget},
        // E only, L only.
        Row{"GoneOnBothSides", std::nullopt, entry(1, kOld, true), std::nullopt, {}, false, Action::Forget},
        Row{"NewHere", std::nullopt, std::nullopt, kAsRecorded, kOld, true, Action::UploadNew}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::engine

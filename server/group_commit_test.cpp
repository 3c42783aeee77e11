#include "group_commit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace korvel::server {
namespace {

namespace fs = std::filesystem;
using Work = std::function<bool(Tx&)>;

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-group-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    db = std::make_unique<Db>(dir / "server.db", 2);
    // A row naming a missing holder is refused only at the commit: the way
    // to make a group's commit fail after every member's work went well.
    auto tx = db->write();
    tx.exec(
        "CREATE TABLE holders (id INTEGER PRIMARY KEY);"
        "CREATE TABLE items (name TEXT NOT NULL, holder INTEGER REFERENCES holders(id) DEFERRABLE INITIALLY DEFERRED)");
    tx.commit();
  }
  void TearDown() override {
    db.reset();
    fs::remove_all(dir);
  }

  static Work insert(const std::string& name, bool keep = true) {
    return [name, keep](Tx& tx) {
      tx.prepare("INSERT INTO items (name) VALUES (?1)").bind(1, name).run();
      return keep;
    };
  }

  // Runs `works` as one group: a first request holds its own group open
  // until all of them wait, so they are committed together after it.
  // Answers, for each, whether its run ended without an exception.
  std::vector<bool> run_together(GroupCommit& group, const std::vector<Work>& works) {
    std::atomic<bool> leading{false};
    std::thread first([&] {
      group.run([&](Tx& tx) {
        leading = true;
        while (group.waiting() < works.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return insert("первый")(tx);
      });
    });
    while (!leading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<char> ended(works.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < works.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          group.run(works[i]);
          ended[i] = 1;
        } catch (const DbError&) {
        }
      });
    }
    first.join();
    for (auto& thread : threads) thread.join();
    return {ended.begin(), ended.end()};
  }

  std::multiset<std::string> items() {
    auto tx = db->read();
    auto row = tx.prepare("SELECT name FROM items");
    std::multiset<std::string> names;
    while (row.step()) names.insert(row.text(0));
    return names;
  }

  fs::path dir;
  std::unique_ptr<Db> db;
};

// Requests that arrive while a commit is under way share the next one; a
// member that refuses or fails loses only its own writes.
TEST_F(GroupCommitTest, RequestsArrivingTogetherShareOneCommitAndEachKeepsItsOwnOutcome) {
  GroupCommit group(*db);
  const Work fails = [](Tx& tx) {
    insert("сбой")(tx);
    tx.prepare("INSERT INTO nowhere VALUES (1)").run();
    return true;
  };
  auto ended = run_together(group, {insert("а"), insert("б"), insert("отказ", false), fails, insert("в")});
  EXPECT_EQ(ended, (std::vector<bool>{true, true, true, false, true}));
  EXPECT_EQ(group.commits(), 2u);
  EXPECT_EQ(items(), (std::multiset<std::string>{"первый", "а", "б", "в"}));

  // Reopened, the database holds the same: every answer came after its commit.
  db = std::make_unique<Db>(dir / "server.db", 2);
  EXPECT_EQ(items(), (std::multiset<std::string>{"первый", "а", "б", "в"}));
}

// A group whose commit fails answers every member with the failure (one
// that refused too: its refusal was decided beside writes now undone) and
// records nothing of any of them.
TEST_F(GroupCommitTest, AFailedCommitFailsEveryMemberAndRecordsNothingOfTheGroup) {
  GroupCommit group(*db);
  const Work orphan = [](Tx& tx) {
    tx.prepare("INSERT INTO items (name, holder) VALUES ('сирота', 42)").run();
    return true;
  };
  auto ended = run_together(group, {insert("а"), orphan, insert("отказ", false), insert("б")});
  EXPECT_EQ(ended, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(group.commits(), 1u);
  EXPECT_EQ(items(), (std::multiset<std::string>{"первый"}));

  // The writing connection is usable again afterwards.
  group.run(insert("потом"));
  EXPECT_EQ(items(), (std::multiset<std::string>{"первый", "потом"}));
}

}  // namespace
}  // namespace korvel::server

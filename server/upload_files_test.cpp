#include "upload_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "crypto.h"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

// A part's bytes handed over in pieces of up to three bytes, as a socket
// would; with `cut_after`, the source breaks off after that many bytes.
UploadFiles::PartSource pieces_of(std::string bytes, std::optional<size_t> cut_after = std::nullopt) {
  return [bytes = std::move(bytes), cut_after](const UploadFiles::PieceSink& sink) {
    const size_t end = std::min(bytes.size(), cut_after.value_or(bytes.size()));
    for (size_t at = 0; at < end; at += 3)
      if (!sink(std::string_view(bytes).substr(at, std::min<size_t>(3, end - at)))) return false;
    return !cut_after;
  };
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class UploadFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-upload-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    files = std::make_unique<UploadFiles>(dir);
  }
  void TearDown() override {
    files.reset();
    fs::remove_all(dir);
  }

  UploadFiles::Written put(const std::string& id, const PartLayout& layout, int64_t n, const std::string& content) {
    const auto offset = static_cast<size_t>(n * layout.part_bytes);
    return files->write_part(id, layout, n, pieces_of(content.substr(offset, static_cast<size_t>(layout.part_bytes))),
                             [] { return true; });
  }

  // Completes the session and answers its content, with the published file
  // read back beside it.
  std::optional<std::pair<UploadFiles::Content, std::string>> complete(const std::string& id, const PartLayout& layout) {
    auto completion = files->complete(id, layout);
    if (!completion) return std::nullopt;
    auto content = completion->content();
    if (!content) return std::nullopt;
    const fs::path target = dir / ("done-" + id);
    if (!completion->publish(target)) return std::nullopt;
    return std::make_pair(*content, read_file(target));
  }

  fs::path dir;
  std::unique_ptr<UploadFiles> files;
};

// Parts in any order, from two threads at once, some sent again with other
// bytes before their final ones: the content and its digest are always those
// of the last bytes of each part, whether the worker hashed a prefix first or
// the completion hashed it all.
TEST_F(UploadFilesTest, TheDigestIsThatOfTheLastBytesOfEachPartInAnyOrder) {
  std::mt19937 random(20261214);
  for (int round = 0; round < 40; ++round) {
    const int64_t part_bytes = 1 + static_cast<int64_t>(random() % 64);
    const int64_t size = static_cast<int64_t>(random() % 2000);
    const PartLayout layout{(size + part_bytes - 1) / part_bytes, part_bytes, size};
    std::string content(static_cast<size_t>(size), '\0');
    for (char& c : content) c = static_cast<char>(random());
    std::string other = content;
    for (char& c : other) c = static_cast<char>(c ^ 0x5a);
    const std::string id = "s" + std::to_string(round);

    // Each thread takes every other part of a shuffled order; a part sent
    // with other bytes first gets its own bytes later in the same thread.
    std::vector<int64_t> order(static_cast<size_t>(layout.parts));
    for (size_t n = 0; n < order.size(); ++n) order[n] = static_cast<int64_t>(n);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<bool> sent_wrong(order.size());
    for (size_t n = 0; n < order.size(); ++n) sent_wrong[n] = random() % 3 == 0;
    auto sender = [&](size_t first) {
      for (size_t i = first; i < order.size(); i += 2) {
        const int64_t n = order[i];
        if (sent_wrong[static_cast<size_t>(n)]) {
          EXPECT_EQ(put(id, layout, n, other), UploadFiles::Written::Ok);
        }
      }
      for (size_t i = first; i < order.size(); i += 2) EXPECT_EQ(put(id, layout, order[i], content), UploadFiles::Written::Ok);
    };
    std::thread second(sender, 1);
    sender(0);
    second.join();

    auto done = complete(id, layout);
    ASSERT_TRUE(done) << "round " << round;
    EXPECT_EQ(done->first.size, size) << "round " << round;
    EXPECT_EQ(done->first.sha256, sha256_hex(content)) << "round " << round;
    EXPECT_EQ(done->second, content) << "round " << round;
    EXPECT_FALSE(fs::exists(dir / (id + ".data"))) << "the session's file became the published one";
  }
}

TEST_F(UploadFilesTest, ACompletionNeedsEveryPartWhole) {
  const std::string content = "abcdefghij";
  const PartLayout layout{3, 4, 10};
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> send;
  } cases[] = {
      {"a part never sent", [&](const std::string& id) {
         put(id, layout, 0, content);
         put(id, layout, 2, content);
       }},
      {"a part that broke off", [&](const std::string& id) {
         put(id, layout, 0, content);
         put(id, layout, 2, content);
         EXPECT_EQ(files->write_part(id, layout, 1, pieces_of("efgh", 2), [] { return true; }),
                   UploadFiles::Written::Short);
       }},
      {"a whole part sent again and broken off", [&](const std::string& id) {
         for (int64_t n = 0; n < 3; ++n) put(id, layout, n, content);
         EXPECT_EQ(files->write_part(id, layout, 1, pieces_of("EFGH", 3), [] { return true; }),
                   UploadFiles::Written::Short);
       }},
      {"a part too long", [&](const std::string& id) {
         put(id, layout, 0, content);
         put(id, layout, 2, content);
         EXPECT_EQ(files->write_part(id, layout, 1, pieces_of("efghi"), [] { return true; }),
                   UploadFiles::Written::Short);
       }},
      {"a part too short", [&](const std::string& id) {
         put(id, layout, 0, content);
         put(id, layout, 2, content);
         EXPECT_EQ(files->write_part(id, layout, 1, pieces_of("efg"), [] { return true; }),
                   UploadFiles::Written::Short);
       }},
  };
  int session = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(session++);
    c.send(id);
    EXPECT_FALSE(complete(id, layout)) << c.what;
    // The session stays open: the missing part can still come.
    EXPECT_EQ(put(id, layout, 1, content), UploadFiles::Written::Ok) << c.what;
    auto done = complete(id, layout);
    ASSERT_TRUE(done) << c.what;
    EXPECT_EQ(done->second, content) << c.what;
  }
}

TEST_F(UploadFilesTest, ARestartKeepsThePartsAndTheCompletionHashesThemAgain) {
  const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
  const PartLayout layout{9, 4, 36};
  for (int64_t n = 0; n < 6; ++n) ASSERT_EQ(put("r", layout, n, content), UploadFiles::Written::Ok);
  files = std::make_unique<UploadFiles>(dir);
  for (int64_t n = 8; n >= 6; --n) ASSERT_EQ(put("r", layout, n, content), UploadFiles::Written::Ok);
  auto done = complete("r", layout);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->first.sha256, sha256_hex(content));
  EXPECT_EQ(done->second, content);
}

// A server killed while a client sends a whole part again leaves that part
// torn on disk. What a restarted server finds meanwhile must not let the
// session complete, or the torn bytes would pass for the part.
TEST_F(UploadFilesTest, APartSentAgainIsNotWholeUntilItsLastByte) {
  const int64_t part_bytes = 600 << 10;
  const PartLayout layout{2, part_bytes, 2 * part_bytes};
  std::string content(static_cast<size_t>(layout.size), 'a');
  for (size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>('a' + at % 26);
  ASSERT_EQ(put("k", layout, 0, content), UploadFiles::Written::Ok);
  ASSERT_EQ(put("k", layout, 1, content), UploadFiles::Written::Ok);

  const std::string again(static_cast<size_t>(part_bytes), 'Z');
  bool checked = false;
  auto cut_by_a_kill = [&](const UploadFiles::PieceSink& sink) {
    for (size_t at = 0; at < again.size(); at += 64 << 10) {
      if (at >= (400u << 10)) {
        // Bytes of the new part are on disk now; the restarted server sees
        // the folder as the killed one left it.
        UploadFiles restarted(dir);
        auto completion = restarted.complete("k", layout);
        EXPECT_NE(completion, nullptr);
        if (completion) {
          EXPECT_FALSE(completion->content()) << "the torn part passed for a whole one";
        }
        checked = true;
        return false;
      }
      if (!sink(std::string_view(again).substr(at, 64 << 10))) return false;
    }
    return true;
  };
  EXPECT_EQ(files->write_part("k", layout, 0, cut_by_a_kill, [] { return true; }), UploadFiles::Written::Short);
  ASSERT_TRUE(checked);

  ASSERT_EQ(put("k", layout, 0, content), UploadFiles::Written::Ok);
  auto done = complete("k", layout);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->second, content);
}

TEST_F(UploadFilesTest, ADiscardedSessionTakesNoPartsAndLeavesNoFiles) {
  const std::string content = "abcdefgh";
  const PartLayout layout{2, 4, 8};
  ASSERT_EQ(put("d", layout, 0, content), UploadFiles::Written::Ok);
  files->discard("d", layout.parts);
  EXPECT_TRUE(fs::is_empty(dir));
  // A writer that looked the session up before it went finds it gone.
  EXPECT_EQ(files->write_part("d", layout, 1, pieces_of("efgh"), [] { return false; }), UploadFiles::Written::Gone);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(UploadFilesTest, AnEmptyContentCompletesWithoutParts) {
  auto done = complete("e", PartLayout{0, 4, 0});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->first.size, 0);
  EXPECT_EQ(done->first.sha256, sha256_hex(""));
  EXPECT_EQ(done->second, "");
}

}  // namespace
}  // namespace korvel::server

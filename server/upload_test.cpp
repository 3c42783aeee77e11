// Upload sessions and downloads of the reference server through HTTP.
#include <signal.h>

#include <map>
#include <set>
#include <thread>

#include "small_uploads.h"
#include "test_api.h"

namespace korvel::server {
namespace {

class ServerUploadTest : public ServerTest {
 protected:
  Reply download(int64_t node, std::optional<int64_t> version = std::nullopt) {
    std::string path = "/nodes/" + std::to_string(node) + "/download";
    if (version) path += "?version=" + std::to_string(*version);
    return api->get(path);
  }
};

TEST_F(ServerUploadTest, PartsInAnyOrderMakeAFileAndNewVersionsKeepOldOnes) {
  const std::string first = "первая версия файла";  // 35 bytes: nine parts of 4
  Reply done = upload("отчёт.txt", first, std::nullopt, {{"sha256", sha256_hex(first)}, {"if_absent", true}});
  ASSERT_EQ(done.status, 200) << done.raw;
  int64_t node = done.body["node"]["id"], v1 = done.body["version_id"];
  EXPECT_EQ(download(node).raw, first);

  const std::string second = "вторая";
  done = upload("отчёт.txt", second, std::nullopt, {{"sha256", sha256_hex(second)}, {"base_version_id", v1}});
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["node"]["id"], node);
  int64_t v2 = done.body["version_id"];
  EXPECT_NE(v2, v1);
  EXPECT_EQ(download(node).raw, second);
  EXPECT_EQ(download(node, v1).raw, first);
  EXPECT_EQ(download(node, v2).raw, second);
  EXPECT_EQ(download(node, 999999).status, 404);
  EXPECT_EQ(download(999999).status, 404);

  auto [items, cursor] = feed(0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["version_id"], v2);
  EXPECT_EQ(items[0]["sha256"], sha256_hex(second));
  EXPECT_EQ(items[0]["size"], second.size());
  EXPECT_EQ(items[0]["kind"], "file");
}

TEST_F(ServerUploadTest, CompletionChecksDigestBaseVersionAndAbsence) {
  const std::string content = "содержимое";
  Reply v1 = upload("a.txt", content, std::nullopt, {{"sha256", sha256_hex(content)}});
  ASSERT_EQ(v1.status, 200);
  int64_t base = v1.body["version_id"];
  ASSERT_EQ(upload("a.txt", "другое", std::nullopt, {{"base_version_id", base}}).status, 200);

  // Content that does not hash to the announced digest is not a conflict
  // with another device: it changed while it was read, and has its own status.
  Reply mismatch = upload("b.txt", content, std::nullopt, {{"sha256", sha256_hex("что-то ещё")}});
  EXPECT_EQ(mismatch.status, 422) << mismatch.raw;
  EXPECT_TRUE(is_russian_detail(mismatch));

  struct Case {
    const char* what;
    std::string name;
    Json fields;
  } cases[] = {
      {"stale base version", "a.txt", {{"base_version_id", base}}},
      {"base version of a missing file", "нет.txt", {{"base_version_id", base}}},
      {"if_absent over an existing file", "a.txt", {{"if_absent", true}}},
  };
  for (const auto& c : cases) {
    Reply r = upload(c.name, content, std::nullopt, c.fields);
    EXPECT_EQ(r.status, 409) << c.what << ": " << r.raw;
    EXPECT_TRUE(is_russian_detail(r)) << c.what;
  }
  EXPECT_EQ(feed(0).first.size(), 1u);

  // A conflict that arises between creation and completion is caught at completion.
  Reply session = api->post("/uploads", {{"name", "c.txt"}, {"size", 1}, {"parent_id", nullptr}, {"if_absent", true}});
  ASSERT_EQ(session.status, 200);
  ASSERT_EQ(upload("c.txt", "z", std::nullopt).status, 200);
  std::string id = session.body["id"];
  ASSERT_EQ(api->put("/uploads/" + id + "/parts/0", "y").status, 200);
  EXPECT_EQ(api->post_raw("/uploads/" + id + "/complete", "").status, 409);
}

TEST_F(ServerUploadTest, PartsMustHaveTheirExactLengthAndAllArriveBeforeCompletion) {
  Reply session = api->post("/uploads", {{"name", "f.bin"}, {"size", 10}, {"parent_id", nullptr}});
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.body["parts"], 3);
  EXPECT_EQ(session.body["part_bytes"], 4);
  std::string base = "/uploads/" + session.body["id"].get<std::string>();
  struct Case {
    std::string part;
    std::string bytes;
    int status;
  } cases[] = {{"0", "abc", 400}, {"0", "abcde", 400}, {"2", "ijkl", 400}, {"3", "ab", 400},
               {"-1", "abcd", 400}, {"x", "abcd", 400}, {"2", "ij", 200}, {"0", "abcd", 200}};
  for (const auto& c : cases) {
    Reply r = api->put(base + "/parts/" + c.part, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.part << " " << c.bytes;
    if (c.status != 200) {
      EXPECT_TRUE(is_russian_detail(r));
    }
  }
  Reply early = api->post_raw(base + "/complete", "");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(api->put(base + "/parts/1", "efgh").status, 200);
  EXPECT_EQ(api->put(base + "/parts/1", "EFGH").status, 200) << "a part may be sent again";
  Reply done = api->post_raw(base + "/complete", "");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(download(done.body["node"]["id"]).raw, "abcdEFGHij");
  EXPECT_EQ(api->post_raw(base + "/complete", "").status, 404) << "a completed session is gone";
  EXPECT_EQ(api->put("/uploads/../../etc/parts/0", "abcd").status, 404);
}

// A completion refused for its digest leaves the session open; a part sent
// again replaces bytes the server had already hashed, and the next
// completion checks the new content.
TEST_F(ServerUploadTest, APartSentAgainReplacesBytesAlreadyHashed) {
  const std::string sent = "aaaabbbbcccc", meant = "AAAAbbbbcccc";
  Reply session = api->post("/uploads", {{"name", "f.bin"}, {"size", 12}, {"parent_id", nullptr},
                                         {"sha256", sha256_hex(meant)}});
  ASSERT_EQ(session.status, 200);
  std::string base = "/uploads/" + session.body["id"].get<std::string>();
  for (int n = 0; n < 3; ++n) ASSERT_EQ(api->put(base + "/parts/" + std::to_string(n), sent.substr(n * 4, 4)).status, 200);
  EXPECT_EQ(api->post_raw(base + "/complete", "").status, 422);
  ASSERT_EQ(api->put(base + "/parts/0", "AAAA").status, 200);
  Reply done = api->post_raw(base + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(download(done.body["node"]["id"]).raw, meant);
}

// The server killed between parts, or between the last part and the
// completion: the parts written before stay, the completion waits for the
// rest and checks the whole content against its digest.
TEST_F(ServerUploadTest, PartsOutliveAKilledServer) {
  const std::string content = "kill -9 between parts";  // 21 bytes: six parts of 4
  for (int killed_after : {0, 3, 6}) {
    Reply session = api->post("/uploads", {{"name", "k" + std::to_string(killed_after)}, {"size", content.size()},
                                           {"parent_id", nullptr}, {"sha256", sha256_hex(content)}});
    ASSERT_EQ(session.status, 200);
    std::string base = "/uploads/" + session.body["id"].get<std::string>();
    auto send = [&](int n) { return api->put(base + "/parts/" + std::to_string(n), content.substr(n * 4, 4)).status; };
    // The first parts out of order, so a part ahead of the hashed prefix is also on the disk.
    for (int n = killed_after - 1; n >= 0; --n) ASSERT_EQ(send(n), 200) << killed_after;
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    auto restarted = server->restart();
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    api = std::make_unique<Api>(server->address(), api->token());
    if (killed_after < 6) {
      EXPECT_EQ(api->post_raw(base + "/complete", "").status, 409) << killed_after;
    }
    for (int n = killed_after; n < 6; ++n) ASSERT_EQ(send(n), 200) << killed_after;
    Reply done = api->post_raw(base + "/complete", "");
    ASSERT_EQ(done.status, 200) << killed_after << ": " << done.raw;
    EXPECT_EQ(download(done.body["node"]["id"]).raw, content) << killed_after;
  }
}

TEST_F(ServerUploadTest, AnEmptyFileHasNoPartsAndADeletedSessionIsGone) {
  Reply session = api->post("/uploads", {{"name", "пусто"}, {"size", 0}, {"parent_id", nullptr},
                                         {"sha256", sha256_hex("")}});
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.body["parts"], 0);
  Reply done = api->post_raw("/uploads/" + session.body["id"].get<std::string>() + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.raw;
  Reply body = download(done.body["node"]["id"]);
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.raw, "");

  session = api->post("/uploads", {{"name", "x"}, {"size", 4}, {"parent_id", nullptr}});
  std::string base = "/uploads/" + session.body["id"].get<std::string>();
  ASSERT_EQ(api->put(base + "/parts/0", "abcd").status, 200);
  EXPECT_EQ(api->del(base).status, 200);
  EXPECT_EQ(api->post_raw(base + "/complete", "").status, 404);
  EXPECT_EQ(api->del(base).status, 404);
  auto other = second_user("boris@example.com");
  session = api->post("/uploads", {{"name", "y"}, {"size", 4}, {"parent_id", nullptr}});
  EXPECT_EQ(other->put("/uploads/" + session.body["id"].get<std::string>() + "/parts/0", "abcd").status, 404);
}

TEST_F(ServerUploadTest, UploadsWithoutDigestReplaceAFileOfTheSameNameAndNeverAFolder) {
  // The Safe sends only name, size and parent.
  int64_t safe = folder("Сейф");
  Reply first = upload("зашифровано", "1111", safe);
  ASSERT_EQ(first.status, 200);
  Reply second = upload("зашифровано", "22222", safe);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["node"]["id"], first.body["node"]["id"]);
  EXPECT_EQ(download(second.body["node"]["id"]).raw, "22222");
  folder("папка", safe);
  EXPECT_EQ(upload("папка", "x", safe).status, 409);
  EXPECT_EQ(upload("x", "x", 999999).status, 404);
}

TEST_F(ServerUploadTest, AnOversizedBodyIsRefusedWithADetail) {
  Reply session = api->post("/uploads", {{"name", "big"}, {"size", 4}, {"parent_id", nullptr}});
  Reply r = api->put("/uploads/" + session.body["id"].get<std::string>() + "/parts/0", std::string(3 << 20, 'x'));
  EXPECT_GE(r.status, 400);
  EXPECT_LT(r.status, 500);
  EXPECT_TRUE(is_russian_detail(r)) << r.raw;
  EXPECT_EQ(api->post("/uploads", {{"name", "huge"}, {"size", int64_t{1} << 50}, {"parent_id", nullptr}}).status, 413);
}

TEST_F(ServerUploadTest, ADroppedDownloadEndsEarly) {
  std::string content(64, 'q');
  Reply done = upload("long.txt", content, std::nullopt);
  ASSERT_EQ(done.status, 200);
  ASSERT_EQ(server->admin({"drop", "/nodes/", "1"}).status, 0);
  Reply cut = download(done.body["node"]["id"]);
  EXPECT_NE(cut.raw, content);
  EXPECT_EQ(download(done.body["node"]["id"]).raw, content);
}

// With the usual part size, a file of one part up to 64 KiB is kept by the
// server in its database rather than as a file; it must behave as any other.
class SmallUploadTest : public ServerUploadTest {
 protected:
  std::vector<std::string> server_args() const override { return {"--page-size", "3"}; }

  // Creates a one-part session for `size` bytes announcing `sha256`; answers its path.
  std::string session(const std::string& name, size_t size, const std::string& sha256) {
    Reply created = api->post("/uploads", {{"name", name}, {"size", size}, {"parent_id", nullptr}, {"sha256", sha256}});
    EXPECT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(created.body["parts"], size == 0 ? 0 : 1);
    return created.status == 200 ? "/uploads/" + created.body["id"].get<std::string>() : "";
  }
};

TEST_F(SmallUploadTest, ContentsUpToTheLimitAndPastItComeBackByteForByte) {
  // Every byte value, NUL and bytes that are no UTF-8 included, in sizes on
  // both sides of the 64 KiB limit; each sent twice, the second time as a
  // content the server already keeps.
  std::string bytes;
  for (size_t i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  for (size_t size : {size_t{1}, size_t{255}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    const std::string content = bytes.substr(0, size);
    for (const char* name : {"a", "b"}) {
      Reply done = upload(name + std::to_string(size), content, std::nullopt, {{"sha256", sha256_hex(content)}});
      ASSERT_EQ(done.status, 200) << size << ": " << done.raw;
      Reply got = download(done.body["node"]["id"]);
      EXPECT_EQ(got.status, 200) << size;
      EXPECT_TRUE(got.raw == content) << size << ": " << got.raw.size() << " bytes back";
    }
  }
}

// The part is checked against the digest only at the completion and may be
// sent again until then; a completed or cancelled session takes no more.
TEST_F(SmallUploadTest, APartMaySendAgainUntilTheCompletion) {
  const std::string meant = "правильное содержимое", sent = "неправильное";
  std::string base = session("f.txt", meant.size(), sha256_hex(meant));
  EXPECT_EQ(api->post_raw(base + "/complete", "").status, 409) << "no part yet";
  for (const std::string& wrong : {meant.substr(1), meant + "!"}) EXPECT_EQ(api->put(base + "/parts/0", wrong).status, 400);
  ASSERT_EQ(api->put(base + "/parts/0", sent + std::string(meant.size() - sent.size(), '.')).status, 200);
  EXPECT_EQ(api->post_raw(base + "/complete", "").status, 422) << "the kept part is the one sent";
  ASSERT_EQ(api->put(base + "/parts/0", meant).status, 200);
  Reply done = api->post_raw(base + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(download(done.body["node"]["id"]).raw, meant);
  EXPECT_EQ(api->put(base + "/parts/0", meant).status, 404);
  EXPECT_EQ(api->post_raw(base + "/complete", "").status, 404);

  std::string cancelled = session("g.txt", 3, sha256_hex("abc"));
  ASSERT_EQ(api->put(cancelled + "/parts/0", "abc").status, 200);
  ASSERT_EQ(api->del(cancelled).status, 200);
  EXPECT_EQ(api->put(cancelled + "/parts/0", "abc").status, 404);
  EXPECT_EQ(api->post_raw(cancelled + "/complete", "").status, 404);
  EXPECT_EQ(api->del(cancelled).status, 404);

  // Another account cannot see the session.
  std::string other = session("h.txt", 3, sha256_hex("abc"));
  auto stranger = second_user("boris@example.com");
  EXPECT_EQ(stranger->put(other + "/parts/0", "abc").status, 404);
  EXPECT_EQ(stranger->post_raw(other + "/complete", "").status, 404);
  EXPECT_EQ(stranger->del(other).status, 404);
  ASSERT_EQ(api->put(other + "/parts/0", "abc").status, 200);
  EXPECT_EQ(api->post_raw(other + "/complete", "").status, 200);
}

// Small sessions are kept in memory and go with a killed server: their
// requests are then answered as for any session let go of. Past the number
// kept in memory, a session is kept in the database and outlives the kill.
TEST_F(SmallUploadTest, AKilledServerForgetsSessionsInMemoryAndKeepsThoseInTheDatabase) {
  const std::string content = "содержимое";
  std::string in_memory = session("f.txt", content.size(), sha256_hex(content));
  ASSERT_EQ(api->put(in_memory + "/parts/0", content).status, 200);
  for (size_t i = 1; i < kSmallSessionsKept; ++i)
    ASSERT_FALSE(session("n" + std::to_string(i), 1, sha256_hex("x")).empty());
  std::string in_database = session("g.txt", content.size(), sha256_hex(content));
  ASSERT_EQ(api->put(in_database + "/parts/0", std::string(content.size(), '.')).status, 200);

  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  auto restarted = server->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  api = std::make_unique<Api>(server->address(), api->token());

  EXPECT_EQ(api->put(in_memory + "/parts/0", content).status, 404);
  EXPECT_EQ(api->post_raw(in_memory + "/complete", "").status, 404);
  EXPECT_EQ(api->post_raw(in_database + "/complete", "").status, 422) << "the kept part is the one sent";
  ASSERT_EQ(api->put(in_database + "/parts/0", content).status, 200);
  Reply done = api->post_raw(in_database + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(download(done.body["node"]["id"]).raw, content);
  EXPECT_EQ(api->post_raw(in_database + "/complete", "").status, 404);
}

// Completions that arrive together may share one commit; each is still
// answered with its own version, and only once that version is recorded: a
// kill right after the answers loses none of them. Of two sessions for the
// same new name, one wins and the other is refused as if they came apart.
TEST_F(SmallUploadTest, CompletionsArrivingTogetherEachGetTheirOwnVersionAndOutliveAKill) {
  constexpr int kFiles = 16;
  std::vector<std::string> contents, paths;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back("содержимое " + std::to_string(i));
    paths.push_back(session("f" + std::to_string(i), contents[i].size(), sha256_hex(contents[i])));
    ASSERT_EQ(api->put(paths[i] + "/parts/0", contents[i]).status, 200);
  }
  std::string rivals[2];
  for (auto& rival : rivals) {
    Reply created = api->post("/uploads", {{"name", "общий"}, {"size", 1}, {"parent_id", nullptr}, {"if_absent", true}});
    ASSERT_EQ(created.status, 200) << created.raw;
    rival = "/uploads/" + created.body["id"].get<std::string>();
    ASSERT_EQ(api->put(rival + "/parts/0", "x").status, 200);
  }
  paths.insert(paths.end(), std::begin(rivals), std::end(rivals));

  std::vector<Reply> answers(paths.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] {
      Api own(server->address(), api->token());
      answers[i] = own.post_raw(paths[i] + "/complete", "");
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<int64_t> versions;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(answers[i].status, 200) << i << ": " << answers[i].raw;
    versions.insert(answers[i].body["version_id"].get<int64_t>());
  }
  EXPECT_EQ(versions.size(), size_t{kFiles});
  std::multiset<int> rival_statuses = {answers[kFiles].status, answers[kFiles + 1].status};
  EXPECT_EQ(rival_statuses, (std::multiset<int>{200, 409}));

  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  auto restarted = server->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  api = std::make_unique<Api>(server->address(), api->token());
  std::map<std::string, Json> listed;
  for (const Json& item : feed(0).first) listed[item["name"].get<std::string>()] = item;
  EXPECT_EQ(listed.size(), size_t{kFiles + 1});
  for (int i = 0; i < kFiles; ++i) {
    const Json& item = listed["f" + std::to_string(i)];
    EXPECT_EQ(item["version_id"], answers[i].body["version_id"]) << i;
    EXPECT_EQ(item["sha256"], sha256_hex(contents[i])) << i;
    EXPECT_EQ(download(answers[i].body["node"]["id"]).raw, contents[i]) << i;
  }
  EXPECT_EQ(listed["общий"]["size"], 1);
}

// Faults on the way back treat a small content as a file: a dropped answer
// is cut short, a slow one arrives whole in pieces.
TEST_F(SmallUploadTest, ADroppedDownloadEndsEarlyAndASlowOneArrivesWhole) {
  const std::string content(40000, 'k');
  Reply done = upload("k.txt", content, std::nullopt);
  ASSERT_EQ(done.status, 200);
  ASSERT_EQ(server->admin({"drop", "/nodes/", "1"}).status, 0);
  EXPECT_NE(download(done.body["node"]["id"]).raw, content);
  ASSERT_EQ(server->admin({"slow", "/nodes/", "5", "1"}).status, 0);
  EXPECT_EQ(download(done.body["node"]["id"]).raw, content);
}

}  // namespace
}  // namespace korvel::server

namespace korvel::server {
namespace {

TEST_F(ServerTest, FilesSessionsAndTokensSurviveARestart) {
  int64_t top = folder("Папка");
  Reply done = upload("a.txt", "сохранится", top);
  ASSERT_EQ(done.status, 200);
  Reply session = api->post("/uploads", {{"name", "b.bin"}, {"size", 8}, {"parent_id", nullptr}});
  ASSERT_EQ(session.status, 200);
  std::string base = "/uploads/" + session.body["id"].get<std::string>();
  ASSERT_EQ(api->put(base + "/parts/0", "abcd").status, 200);

  auto restarted = server->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  Api again(server->address(), api->token());
  EXPECT_EQ(again.get("/nodes/" + std::to_string(done.body["node"]["id"].get<int64_t>()) + "/download").raw,
            "сохранится");
  EXPECT_EQ(again.put(base + "/parts/1", "efgh").status, 200);
  EXPECT_EQ(again.post_raw(base + "/complete", "").status, 200);
  EXPECT_EQ(again.get("/sync/changes?since=0").body["items"].size(), 3u);
}

}  // namespace
}  // namespace korvel::server

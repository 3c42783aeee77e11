/*
 * Exercises ApiClient uploads and downloads against a ScriptedServer that records every request it
 * receives. The upload tests use upload_script, which answers session creation with a chosen
 * split, completion with a chosen reply, and everything else with an empty 200. They then check
 * the ordered method and target pairs, the JSON creation body and each part's bytes. They cover
 * reading from a file or from memory, empty files, the bare form, a file shrinking mid-upload, a
 * failed completion, refused splits, local and creation failures, and a caller stop. The download
 * tests cover streaming into a file, when the destination is created or left alone, partial
 * bodies, local write errors and the raw chunk sink.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/scripted_server.h"

namespace korvel::api {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;
using testing::Seen;
using testing::TempDir;

// The completion answer; the tests expect its node id 70 and version 71 back as node_id and
// version_id.
constexpr char kDone[] = R"({"version_id":71,"node":{"id":70}})";

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Answers the session steps: creation with `session`, parts with 200,
// completion with `completion`, DELETE with 200.
ScriptedServer::Script upload_script(json session, Reply completion = {200, kDone},
                                     std::function<void()> on_create = {}) {
  // Everything is captured by value, so the script owns its session, completion and hook after
  // upload_script returns.
  return [=](const Seen& seen) {
    // Targets carry the /api/v1 prefix that the client puts in front of the paths it builds.
    // on_create runs before the session answer, so a test can change the file after its size was
    // measured but before any part is read.
    if (seen.method == "POST" && seen.target == "/api/v1/uploads") {
      if (on_create) on_create();
      return Reply{200, session.dump()};
    }
    // Part PUTs and the DELETE fall through to an empty 200.
    if (seen.target.ends_with("/complete")) return completion;
    return Reply{200, ""};
  };
}

std::vector<std::string> targets(const ScriptedServer& server) {
  std::vector<std::string> out;
  for (const Seen& seen : server.seen()) out.push_back(seen.method + " " + seen.target);
  return out;
}

ApiClient client_for(const ScriptedServer& server) { return std::move(ApiClient::create(server.base(), "tok")).value(); }

TEST(Upload, SendsExactPartsFromTheirOffsetsOfAFileOrOfBytesInMemory) {
  TempDir dir;
  // 11 bytes with a NUL inside, which the length constructor keeps, so the parts must be
  // binary-safe. With part_bytes 5 the split is 5 + 5 + 1.
  const std::string content("abcd\0fghijk", 11);  // 2p + 1 bytes with p = 5
  write_file(dir.path / "a.bin", content);
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "from memory" : "from the file");
    // The id contains a space, which must appear percent-encoded as u%201 in the part and
    // completion paths.
    ScriptedServer server(upload_script({{"id", "u 1"}, {"parts", 3}, {"part_bytes", 5}}));
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    UploadRequest request{.parent_id = 4, .name = "a.bin", .local_file = dir.path / "a.bin", .sha256 = "ff",
                          .base_version = 9};
    if (in_memory) {
      // No file at all: the bytes alone are sent.
      request.local_file = dir.path / "missing.bin";
      request.content = std::string_view(content);
    }
    request.progress = [&](uint64_t sent, uint64_t total) { progress.emplace_back(sent, total); };
    auto uploaded = client_for(server).upload(request);
    ASSERT_TRUE(uploaded.ok()) << uploaded.error().display_text();
    EXPECT_EQ(uploaded->node_id, 70);
    EXPECT_EQ(uploaded->version_id, 71);

    // Parts go out two at a time, so in either order between creation and
    // completion; each exactly once with its own bytes.
    auto seen = server.seen();
    // Five requests: creation, three parts and completion.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /api/v1/uploads");
    // The default form sends sha256, base_version_id and if_absent, which is false unless set.
    EXPECT_EQ(json::parse(seen[0].body), (json{{"name", "a.bin"}, {"size", 11}, {"parent_id", 4}, {"sha256", "ff"},
                                               {"base_version_id", 9}, {"if_absent", false}}));
    std::map<std::string, std::string> parts;
    for (size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(seen[i].method, "PUT");
      EXPECT_EQ(seen[i].header("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(parts.emplace(seen[i].target, seen[i].body).second) << seen[i].target << " sent twice";
    }
    // Part 2 is the remainder: offset 2 × 5 = 10 and length min(5, 11 − 10) = 1, so only "k".
    EXPECT_EQ(parts, (std::map<std::string, std::string>{{"/api/v1/uploads/u%201/parts/0", content.substr(0, 5)},
                                                         {"/api/v1/uploads/u%201/parts/1", content.substr(5, 5)},
                                                         {"/api/v1/uploads/u%201/parts/2", "k"}}));
    EXPECT_EQ(seen[4].method + " " + seen[4].target, "POST /api/v1/uploads/u%201/complete");
    EXPECT_EQ(seen[4].body, "");
    // Reported on the calling thread, never backwards, ending at the size.
    ASSERT_FALSE(progress.empty());
    // The total never changes, so sorted pairs mean the bytes sent never go backwards.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The closing (11, 11) report comes after both senders finish, even when a helper sent the
    // last part.
    EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{11, 11}));
    for (const auto& [sent, total] : progress) EXPECT_EQ(total, 11u);
  }
}

TEST(Upload, ZeroPartsGoesStraightToCompletion) {
  TempDir dir;
  write_file(dir.path / "empty", "");
  // An empty file with zero parts passes the split check, since size 0 allows at most one part; 1
  // MiB is under the 256 MiB part limit.
  ScriptedServer server(upload_script({{"id", "u"}, {"parts", 0}, {"part_bytes", 1048576}}));
  // With no parent_id and no base_version the body carries nulls, and if_absent set to true is
  // sent as given.
  UploadRequest request{.name = "empty", .local_file = dir.path / "empty", .sha256 = "e3", .if_absent = true};
  ASSERT_TRUE(client_for(server).upload(request).ok());
  EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /api/v1/uploads", "POST /api/v1/uploads/u/complete"}));
  EXPECT_EQ(json::parse(server.seen()[0].body),
            (json{{"name", "empty"}, {"size", 0}, {"parent_id", nullptr}, {"sha256", "e3"},
                  {"base_version_id", nullptr}, {"if_absent", true}}));
}

TEST(Upload, BareFormSendsOnlyNameSizeAndParent) {
  TempDir dir;
  write_file(dir.path / "s", "xyz");
  ScriptedServer server(upload_script({{"id", "u"}, {"parts", 1}, {"part_bytes", 8}}));
  // The bare form leaves out sha256, base_version_id and if_absent entirely.
  UploadRequest request{.parent_id = 2, .name = "enc", .local_file = dir.path / "s", .form = UploadForm::Bare};
  ASSERT_TRUE(client_for(server).upload(request).ok());
  EXPECT_EQ(json::parse(server.seen()[0].body), (json{{"name", "enc"}, {"size", 3}, {"parent_id", 2}}));
}

TEST(Upload, AFileThatShrinksFailsWithoutCompletionOrDelete) {
  TempDir dir;
  const auto file = dir.path / "shrinks";
  write_file(file, "0123456789A");
  ScriptedServer server(upload_script({{"id", "u"}, {"parts", 3}, {"part_bytes", 5}}, {200, kDone},
                                      [file] { std::filesystem::resize_file(file, 7); }));
  auto uploaded = client_for(server).upload({.name = "shrinks", .local_file = file, .sha256 = "x"});
  ASSERT_FALSE(uploaded.ok());
  EXPECT_EQ(uploaded.error().kind, ApiErrorKind::Unreachable);
  EXPECT_EQ(uploaded.error().message, "Файл стал короче во время отправки");
  EXPECT_TRUE(uploaded.error().local_file);
  // Neither completion nor DELETE follows: a failed part ends the upload without cancelling the
  // session, unlike a failed completion.
  EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /api/v1/uploads", "PUT /api/v1/uploads/u/parts/0"}));
}

TEST(Upload, FailedCompletionDeletesTheSessionOnce) {
  TempDir dir;
  write_file(dir.path / "f", "abc");
  ScriptedServer server(
      upload_script({{"id", "u"}, {"parts", 1}, {"part_bytes", 4}}, {409, R"({"detail":"Версия устарела"})"}));
  auto uploaded = client_for(server).upload({.name = "f", .local_file = dir.path / "f", .sha256 = "x"});
  ASSERT_FALSE(uploaded.ok());
  EXPECT_EQ(uploaded.error().kind, ApiErrorKind::Conflict);
  EXPECT_EQ(uploaded.error().message, "Версия устарела");
  // The session is deleted exactly once, after the completion fails.
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{"POST /api/v1/uploads", "PUT /api/v1/uploads/u/parts/0",
                                      "POST /api/v1/uploads/u/complete", "DELETE /api/v1/uploads/u"}));
}

TEST(Upload, RefusesASplitThatCannotDescribeTheFile) {
  TempDir dir;
  write_file(dir.path / "ten", "0123456789");
  // For 10 bytes with part_bytes 4 the only accepted count is 10 / 4 rounded up, which is 3. The
  // largest uint64 count cannot match that. The largest uint64 part size and 2^40 are both over
  // the 256 MiB limit.
  const json splits[] = {
      {{"parts", 1}, {"part_bytes", 0}},                       // zero part size with data
      {{"parts", 0}, {"part_bytes", 4}},                       // no parts for data
      {{"parts", 2}, {"part_bytes", 4}},                       // 8 bytes cannot hold 10
      {{"parts", 4}, {"part_bytes", 4}},                       // a part beyond the end
      {{"parts", json::parse("18446744073709551615")}, {"part_bytes", 4}},
      {{"parts", 1}, {"part_bytes", json::parse("18446744073709551615")}},
      {{"parts", 1}, {"part_bytes", int64_t{1} << 40}},        // far beyond any sane part
  };
  for (const json& split : splits) {
    json session = split;
    session["id"] = "u";
    ScriptedServer server(upload_script(session));
    auto uploaded = client_for(server).upload({.name = "ten", .local_file = dir.path / "ten", .sha256 = "x"});
    ASSERT_FALSE(uploaded.ok()) << split.dump();
    EXPECT_EQ(uploaded.error().kind, ApiErrorKind::Failed);
    EXPECT_EQ(uploaded.error().message, "Сервер предложил неверное разбиение файла");
    // The refusal comes right after creation: no part, no completion and no DELETE.
    EXPECT_EQ(targets(server), std::vector<std::string>{"POST /api/v1/uploads"}) << split.dump();
  }
}

TEST(Upload, LocalAndCreationFailuresSendNothingMore) {
  TempDir dir;
  ScriptedServer refusing([](const Seen&) { return Reply{409, R"({"detail":"Уже есть"})"}; });
  // Opening the missing file fails with ENOENT before any request, and that errno's system text
  // becomes the message.
  auto missing = client_for(refusing).upload({.name = "x", .local_file = dir.path / "missing", .sha256 = "x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ApiErrorKind::Unreachable);
  EXPECT_EQ(missing.error().message, std::generic_category().message(ENOENT));
  EXPECT_TRUE(missing.error().local_file);
  EXPECT_TRUE(refusing.seen().empty());

  write_file(dir.path / "f", "abc");
  // The server refuses creation, so the error is the server's rather than the file's, and no
  // request follows.
  auto conflict = client_for(refusing).upload({.name = "f", .local_file = dir.path / "f", .sha256 = "x"});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().kind, ApiErrorKind::Conflict);
  EXPECT_FALSE(conflict.error().local_file);
  EXPECT_EQ(targets(refusing), std::vector<std::string>{"POST /api/v1/uploads"});
}

TEST(Upload, ACallerStopAbandonsTheSession) {
  TempDir dir;
  // Enough parts that the calling thread sends one and asks again before the
  // other sender has taken them all.
  write_file(dir.path / "f", std::string(128, 'a'));
  // 64 parts of 2 bytes cover the 128 bytes and leave many parts for the caller to ask about
  // between sends.
  ScriptedServer server(upload_script({{"id", "u"}, {"parts", 64}, {"part_bytes", 2}}));
  int asked = 0;
  bool other_thread = false;
  const auto caller = std::this_thread::get_id();
  UploadRequest request{.name = "f", .local_file = dir.path / "f", .sha256 = "x"};
  request.should_stop = [&] {
    // Records whether any call to should_stop came from a thread other than the test's.
    other_thread = other_thread || std::this_thread::get_id() != caller;
    return ++asked > 2;  // before creation, before a part, then stop
  };
  auto uploaded = client_for(server).upload(request);
  ASSERT_FALSE(uploaded.ok());
  EXPECT_TRUE(uploaded.error().stopped);
  EXPECT_FALSE(other_thread) << "should_stop is asked on the calling thread only";
  // The parts already under way may still arrive; then the session is
  // abandoned and never completed.
  auto sent = targets(server);
  // At least the creation, one part and the DELETE.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), "POST /api/v1/uploads");
  EXPECT_EQ(sent.back(), "DELETE /api/v1/uploads/u");
  // Only part PUTs lie between creation and DELETE, so the session is never completed.
  for (size_t i = 1; i + 1 < sent.size(); ++i) EXPECT_TRUE(sent[i].starts_with("PUT /api/v1/uploads/u/parts/")) << sent[i];
}

std::string binary_content(size_t size) {
  std::string bytes(size, '\0');
  // The bytes vary, zero included, so a dropped, repeated or misplaced chunk changes the content
  // that is compared.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

TEST(Download, StreamsTheBodyAndAsksForAVersionOnlyWhenGiven) {
  TempDir dir;
  // More than one batch of writes to the file, and a last one not full.
  const std::string content = binary_content(600'000);
  ScriptedServer server([&](const Seen&) { return Reply{200, content, "application/octet-stream"}; });
  const ApiClient client = client_for(server);
  // This existing file must be replaced by the downloaded content.
  write_file(dir.path / "old", "previous content that is longer than nothing");

  ASSERT_TRUE(client.download(5, std::nullopt, dir.path / "new").ok());
  // Giving a version adds ?version=9 to the target; leaving it out sends the bare path.
  ASSERT_TRUE(client.download(5, 9, dir.path / "old").ok());
  EXPECT_EQ(read_file(dir.path / "new"), content);
  EXPECT_EQ(read_file(dir.path / "old"), content);
  EXPECT_EQ(targets(server), (std::vector<std::string>{"GET /api/v1/nodes/5/download",
                                                       "GET /api/v1/nodes/5/download?version=9"}));
}

TEST(Download, AnEmptyBodyStillCreatesTheFile) {
  TempDir dir;
  write_file(dir.path / "f", "old");
  ScriptedServer server([](const Seen&) { return Reply{200, "", "application/octet-stream"}; });
  // An empty body never calls the sink, so the file is opened after the successful answer and the
  // old bytes are truncated away.
  ASSERT_TRUE(client_for(server).download(1, std::nullopt, dir.path / "f").ok());
  ASSERT_TRUE(std::filesystem::exists(dir.path / "f"));
  EXPECT_EQ(read_file(dir.path / "f"), "");
  // A destination that did not exist is created even though no byte arrives.
  ASSERT_TRUE(client_for(server).download(1, std::nullopt, dir.path / "g").ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path / "g"));
}

TEST(Download, AFailedStatusLeavesTheDestinationAlone) {
  TempDir dir;
  write_file(dir.path / "kept", "keep me");
  ScriptedServer server([](const Seen&) { return Reply{404, R"({"detail":"Файл не найден"})"}; });
  const ApiClient client = client_for(server);
  // The 404 arrives before any chunk, so the file is never opened. The kind is Failed and the
  // message is the server's detail.
  auto existing = client.download(1, std::nullopt, dir.path / "kept");
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().kind, ApiErrorKind::Failed);
  EXPECT_EQ(existing.error().message, "Файл не найден");
  EXPECT_EQ(read_file(dir.path / "kept"), "keep me");
  ASSERT_FALSE(client.download(1, std::nullopt, dir.path / "absent").ok());
  // A destination that did not exist is not created by a failed answer.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "absent"));
}

TEST(Download, ABodyThatBreaksOffLeavesThePartialFile) {
  TempDir dir;
  // Both a full batch of writes and the pieces gathered after it are kept.
  const std::string content = binary_content(300'000);
  ScriptedServer server([&](const Seen&) {
    Reply reply{200, content, "application/octet-stream"};
    // The announced length is larger than the body, so the transfer ends short and is reported as
    // Unreachable. 300,000 bytes is more than one 262,144-byte batch, so both a batch written
    // during the transfer and the remainder written afterwards must reach the file.
    reply.announced_length = 1'000'000;
    return reply;
  });
  auto result = client_for(server).download(1, std::nullopt, dir.path / "part");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Unreachable);
  EXPECT_EQ(read_file(dir.path / "part"), content);
}

TEST(Download, AnUncreatableDestinationIsUnreachableWithTheSystemText) {
  TempDir dir;
  ScriptedServer server([](const Seen&) { return Reply{200, "data", "application/octet-stream"}; });
  // The parent folder does not exist, so opening on the first chunk fails with ENOENT.
  auto result = client_for(server).download(1, std::nullopt, dir.path / "no-such-folder" / "f");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Unreachable);
  EXPECT_EQ(result.error().message, std::generic_category().message(ENOENT));
  EXPECT_TRUE(result.error().local_file);
}

TEST(Download, AFailedWriteIsUnreachableWithTheSystemText) {
  // /dev/full opens but refuses writes with ENOSPC. 20,000 bytes stay under one batch, so the
  // failing write is the final one after the answer ends.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScriptedServer server([](const Seen&) { return Reply{200, binary_content(20'000), "application/octet-stream"}; });
  auto result = client_for(server).download(1, std::nullopt, "/dev/full");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Unreachable);
  EXPECT_EQ(result.error().message, std::generic_category().message(ENOSPC));
  EXPECT_TRUE(result.error().local_file);
}

TEST(Download, SinkSeesOnlyASuccessfulBodyAndMayStop) {
  const std::string content = binary_content(600'000);
  ScriptedServer server([&](const Seen& seen) {
    // Any node 404 target fails with a body that must never reach the sink.
    if (seen.target.starts_with("/api/v1/nodes/404")) return Reply{404, "gone"};
    return Reply{200, content, "application/octet-stream"};
  });
  const ApiClient client = client_for(server);

  std::string received;
  size_t largest_chunk = 0;
  auto whole = client.download_to(1, std::nullopt, [&](std::string_view chunk) {
    received.append(chunk);
    largest_chunk = std::max(largest_chunk, chunk.size());
    return true;
  });
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(received, content);
  // Pieces are passed on as they arrive rather than gathered into the whole body.
  EXPECT_LE(largest_chunk, 256u * 1024);

  bool called = false;
  // A failed status never calls the sink.
  EXPECT_FALSE(client.download_to(404, std::nullopt, [&](std::string_view) { return called = true; }).ok());
  EXPECT_FALSE(called);

  // A sink that returns false ends the download with a stopped error rather than a transport
  // failure.
  auto stopped = client.download_to(1, std::nullopt, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().stopped);
}

}  // namespace
}  // namespace korvel::api

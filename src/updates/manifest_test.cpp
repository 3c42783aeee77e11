/*
 * Tests the update pieces that are pure functions: manifest reading for one platform, the strict
 * Base64 decoder, the rule for when an install may run, and the JSON form of the update state.
 * Each table-driven test loops over its cases and tags failures with the input, so one bad case
 * does not hide the rest.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

#include "updates/base64.h"
#include "updates/updates.h"

namespace korvel::updates {
namespace {

TEST(Manifest, ReadsTheEntryOfThisPlatform) {
  // Two platforms are listed, and only the linux entry asked for may be returned. The unused
  // `notes` and `pub_date` must not cause a failure.
  auto manifest = read_manifest(R"({"version": "0.4.2", "notes": "Исправления", "pub_date": "2026-12-01T10:00:00Z",
      "platforms": {"windows-x86_64": {"url": "https://updates.example.ru/w.msi", "signature": "V0lO"},
                    "linux-x86_64": {"url": "https://updates.example.ru/downloads/korvel-0.4.2", "signature": "TElO"}}})",
                                "linux-x86_64");
  ASSERT_TRUE(manifest.ok()) << manifest.error().text;
  EXPECT_EQ(manifest->version_text, "0.4.2");
  EXPECT_EQ(manifest->version.patch, 2u);
  ASSERT_TRUE(manifest->file);
  EXPECT_EQ(manifest->file->url, "https://updates.example.ru/downloads/korvel-0.4.2");
  EXPECT_EQ(manifest->file->signature, "TElO");
}

TEST(Manifest, APlatformMissingIsNoFileRatherThanAnError) {
  // The platform asked for is absent while another one is present, which must give success with no
  // file.
  auto manifest = read_manifest(R"({"version": "0.5.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
                                "linux-x86_64");
  ASSERT_TRUE(manifest.ok()) << manifest.error().text;
  EXPECT_FALSE(manifest->file);
}

TEST(Manifest, MalformedManifestsAreRefusedWithTheirReason) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // Each body trips a different check in read_manifest, in order: empty, not JSON, not an object,
  // no version, non-string version, no platforms, platforms not an object, entry not an object, no
  // signature, and non-string url. Only the last case reaches version parsing.
  const Case cases[] = {
      {"", "описание выпуска не читается"},
      {"<html>502</html>", "описание выпуска не читается"},
      {R"(["0.4.2"])", "описание выпуска не читается"},
      {R"({"platforms": {}})", "описание выпуска не читается"},
      {R"({"version": 42, "platforms": {}})", "описание выпуска не читается"},
      {R"({"version": "0.4.2"})", "описание выпуска не читается"},
      {R"({"version": "0.4.2", "platforms": []})", "описание выпуска не читается"},
      {R"({"version": "0.4.2", "platforms": {"linux-x86_64": "https://x"}})", "описание выпуска не читается"},
      {R"({"version": "0.4.2", "platforms": {"linux-x86_64": {"url": "https://x"}}})", "описание выпуска не читается"},
      {R"({"version": "0.4.2", "platforms": {"linux-x86_64": {"url": 1, "signature": "s"}}})",
       "описание выпуска не читается"},
      {R"({"version": "v0.4.2", "platforms": {}})", "неверная версия в описании выпуска: v0.4.2"},
  };
  for (const Case& c : cases) {
    auto manifest = read_manifest(c.body, "linux-x86_64");
    ASSERT_FALSE(manifest.ok()) << c.body;
    EXPECT_EQ(manifest.error().text, c.reason) << c.body;
  }
}

TEST(Base64, DecodesOnlyCanonicalText) {
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("TQ=="), "M");
  EXPECT_EQ(decode_base64("TWE="), "Ma");
  EXPECT_EQ(decode_base64("TWFu"), "Man");
  // '/', '+' and '8' are 63, 62 and 60, packing to bytes ff ef 00. The zero third byte is the
  // leftover that padding drops, so the text is canonical.
  EXPECT_EQ(decode_base64("/+8="), std::string("\xff\xef"));
  // These fail for different reasons. "TQ", "TQ=", "TQ===" and "TWFu\n" have a bad length. "T===",
  // "====", "TW=u" and "TQ==TWFu" have `=` out of place. "TR==" and "TWF=" leave non-zero bits
  // before the padding (R=17 and F=5 have a low 1 bit). "TW u" and "TW-_" hold characters outside
  // the standard alphabet.
  for (const char* text : {"TQ", "TQ=", "TQ===", "T===", "====", "TR==", "TWF=", "TW=u", "TQ==TWFu", "TW u",
                           "TWFu\n", "TW-_"}) {
    EXPECT_FALSE(decode_base64(text)) << '"' << text << '"';
  }
}

TEST(QuietMoment, InstallsOnlyWhenTheEngineRestsAndNoBackupRuns) {
  struct Case {
    const char* engine;
    bool quiet;
  };
  // The five resting states count as quiet. Syncing, warning, error and an unknown empty state do
  // not.
  const Case cases[] = {{"idle", true},     {"setup", true},    {"login", true}, {"paused", true},
                        {"offline", true},  {"syncing", false}, {"warning", false}, {"error", false},
                        {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(quiet_moment(c.engine, false), c.quiet) << c.engine;
    // A running backup must veto every state, even the quiet ones.
    EXPECT_FALSE(quiet_moment(c.engine, true)) << c.engine << " with a backup running";
  }
}

TEST(UpdateState, KeysKeepTheirOrder) {
  UpdateState state{"0.4.1", "0.4.2", true, false, "", false};
  EXPECT_EQ(state.to_json().dump(),
            R"({"current":"0.4.1","available":"0.4.2","ready":true,"installing":false,"error":"","manual":false})");
  // A state built from the current version alone must give null for `available`, false for the
  // flags and an empty error.
  EXPECT_EQ(UpdateState{"0.4.1"}.to_json().dump(),
            R"({"current":"0.4.1","available":null,"ready":false,"installing":false,"error":"","manual":false})");
}

}  // namespace
}  // namespace korvel::updates

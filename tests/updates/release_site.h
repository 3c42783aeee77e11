// Publishing signed releases for the update tests: minisign key pairs made by
// Debian's minisign, and the reference server serving a releases folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/test_support.h"
#include "test_server.h"

namespace korvel::updates::testing {

// "ED" signs the file's BLAKE2b-512 digest (minisign's default), "Ed" the
// file itself (minisign -l).
enum class SignatureForm { Prehashed, Legacy };

std::string base64(std::string_view bytes);

// A key pair without a password, in a folder of its own.
class SigningKey {
 public:
  static Result<std::unique_ptr<SigningKey>, std::string> create();

  // The public-key file's text, and its Base64 as KORVEL_UPDATE_KEY wants.
  std::string public_key_file() const;
  std::string public_key_setting() const { return base64(public_key_file()); }

  // The signature file minisign writes for `file`.
  Result<std::string, std::string> sign(const std::filesystem::path& file, SignatureForm form,
                                        const std::string& trusted_comment = "timestamp:1765000000") const;

 private:
  SigningKey() = default;
  platform::testing::TempDir dir_;
};

// The reference server started with --releases on a folder of its own.
class ReleaseSite {
 public:
  static Result<std::unique_ptr<ReleaseSite>, std::string> start();

  // "http://127.0.0.1:PORT", what KORVEL_UPDATE_BASE wants.
  const std::string& base() const { return server_->address(); }
  const std::filesystem::path& folder() const { return folder_.path(); }
  korvel::testing::TestServer& server() { return *server_; }

  // Writes `bytes` as "korvel-VERSION", signs it with `key` and publishes a
  // manifest naming it for linux-x86_64. The signature's trusted comment is
  // `comment`, by default the one a release carries:
  // "korvel VERSION linux-x86_64". Answers the file's path.
  Result<std::filesystem::path, std::string> publish(const std::string& version, const std::string& bytes,
                                                     const SigningKey& key,
                                                     SignatureForm form = SignatureForm::Prehashed,
                                                     std::optional<std::string> comment = std::nullopt);

  // Replaces latest.json.
  void write_manifest(const nlohmann::json& manifest);
  nlohmann::json manifest() const;

 private:
  ReleaseSite() = default;
  platform::testing::TempDir folder_;
  std::unique_ptr<korvel::testing::TestServer> server_;
};

}  // namespace korvel::updates::testing

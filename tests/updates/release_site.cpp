/*
 * Runs the minisign program to make key pairs and signed release files for the update tests, and
 * serves them from a test server. SigningKey keeps its pair in its own temporary folder and signs
 * any file with it. ReleaseSite starts the server on its own folder. publish writes the release
 * file, asks a key for its signature and only then replaces latest.json, so the manifest always
 * names a file that is already signed.
 */
#include "release_site.h"

#include <openssl/evp.h>

#include "app_test_support.h"

namespace korvel::updates::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::write_file;

constexpr char kMinisign[] = "/usr/bin/minisign";

// Puts the fixed program path before the arguments. A non-zero exit status becomes the error,
// carrying the status and minisign's standard error text.
Result<void, std::string> minisign(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kMinisign};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = app::testing::run_process(argv, {});
  if (run.status != 0)
    return "minisign failed (" + std::to_string(run.status) + "; scripts/install-deps installs it): " + run.err;
  return {};
}

}  // namespace

std::string base64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra byte. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and
  // the resize drops the NUL. Empty input gives 1 byte, a return of 0 and an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

Result<std::unique_ptr<SigningKey>, std::string> SigningKey::create() {
  std::unique_ptr<SigningKey> key(new SigningKey());
  // -W makes the secret key need no password, so later signing never prompts, and -f lets minisign
  // write over files already there.
  auto made = minisign({"-G", "-W", "-f", "-p", (key->dir_.path() / "key.pub").string(), "-s",
                        (key->dir_.path() / "key.sec").string()});
  if (!made.ok()) return made.error();
  return key;
}

std::string SigningKey::public_key_file() const { return read_file(dir_.path() / "key.pub"); }

Result<std::string, std::string> SigningKey::sign(const fs::path& file, SignatureForm form,
                                                  const std::string& trusted_comment) const {
  // Every signature goes to this one file, so each call overwrites the last one and reads its text
  // back before returning.
  const fs::path signature = dir_.path() / "last.minisig";
  std::vector<std::string> args{"-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(), "-x",
                                signature.string(), "-t", trusted_comment};
  if (form == SignatureForm::Legacy) args.emplace_back("-l");
  auto signed_file = minisign(args);
  if (!signed_file.ok()) return signed_file.error();
  return read_file(signature);
}

Result<std::unique_ptr<ReleaseSite>, std::string> ReleaseSite::start() {
  std::unique_ptr<ReleaseSite> site(new ReleaseSite());
  auto server = korvel::testing::TestServer::start({"--releases", site->folder().string()});
  if (!server.ok()) return server.error();
  site->server_ = std::move(*server);
  return site;
}

Result<fs::path, std::string> ReleaseSite::publish(const std::string& version, const std::string& bytes,
                                                   const SigningKey& key, SignatureForm form,
                                                   std::optional<std::string> comment) {
  const std::string name = "korvel-" + version;
  const fs::path file = folder() / name;
  write_file(file, bytes);
  auto signature = key.sign(file, form, comment.value_or("korvel " + version + " linux-x86_64"));
  if (!signature.ok()) return fail(signature.error());
  write_file(folder() / (name + ".minisig"), *signature);
  // The signature field holds the Base64 of the whole .minisig text, not the raw file.
  write_manifest({{"version", version},
                  {"notes", "Новая версия"},
                  {"pub_date", "2026-12-01T10:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64", {{"url", base() + "/downloads/" + name}, {"signature", base64(*signature)}}}}}});
  return file;
}

void ReleaseSite::write_manifest(const nlohmann::json& manifest) {
  // Written whole under another name first: the program may read it at any
  // moment.
  write_file(folder() / ".latest.json.part", manifest.dump());
  fs::rename(folder() / ".latest.json.part", folder() / "latest.json");
}

nlohmann::json ReleaseSite::manifest() const { return nlohmann::json::parse(read_file(folder() / "latest.json")); }

}  // namespace korvel::updates::testing

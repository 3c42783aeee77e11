// The Safe's costs beside the plain ones, as key=value lines for run.sh.
//
//   korvel-bench-safe make-vault PHRASE ITERATIONS    → the vault's JSON
//   korvel-bench-safe run SERVER TOKEN FILE OUT_DIR PHRASE [safe-first]
//
// `run` unlocks (timed), then uploads FILE plainly and through the Safe,
// downloads both back (the Safe's first when told), checks the bytes, and prints each time with the peak
// memory after each step.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "safe/safe.h"
#include "vault/vault.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The Safe's download is on disk (fsync) before it takes its name; the plain
// download it is compared with is made as durable, so the ratio shows the
// cost of decryption and nothing else.
bool flush_to_disk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

int make_vault(const std::string& phrase, uint32_t iterations) {
  const vault::Key master = vault::Key::random();
  const vault::Bytes salt = vault::random_bytes(16);
  const vault::Bytes iv = vault::random_bytes(12);
  const vault::Bytes recovery_iv = vault::random_bytes(12);
  const vault::Key phrase_key = vault::pbkdf2_sha256(bytes_of(vault::nfc(phrase)), salt, iterations);
  const vault::Key recovery = vault::Key::random();
  nlohmann::json out = {{"salt", vault::encode_base64(salt)},
                        {"iterations", iterations},
                        {"iv", vault::encode_base64(iv)},
                        {"wrapped", vault::encode_base64(vault::seal(phrase_key, iv, master.bytes()))},
                        {"recovery_iv", vault::encode_base64(recovery_iv)},
                        {"recovery_wrapped", vault::encode_base64(vault::seal(recovery, recovery_iv, master.bytes()))}};
  std::cout << out.dump() << "\n";
  return 0;
}

bool same_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  std::vector<char> p(1 << 20);
  std::vector<char> q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return !x && !y;
}

int run(const std::string& server, const std::string& token, const std::filesystem::path& file,
        const std::filesystem::path& out_dir, const std::string& phrase, bool safe_first) {
  auto client = api::ApiClient::create(server, token);
  if (!client) return std::cerr << client.error().text << "\n", 1;
  std::cout << "rss_before_kib=" << peak_rss_kib() << "\n";

  auto start = Clock::now();
  auto unlocked = safe::unlock(*client, phrase, safe::Secret::Phrase);
  std::cout << "unlock_seconds=" << seconds_since(start) << "\n";
  if (!unlocked) return std::cerr << "unlock: " << unlocked.error().text << "\n", 1;
  safe::SafeState state;
  if (!state.open(*unlocked, state.epoch())) return std::cerr << "the Safe did not open\n", 1;

  api::UploadRequest plain{.name = "plain.bin", .local_file = file, .form = api::UploadForm::Bare};
  start = Clock::now();
  auto uploaded = client->upload(plain);
  std::cout << "plain_upload_seconds=" << seconds_since(start) << "\nrss_after_plain_upload_kib=" << peak_rss_kib()
            << "\n";
  if (!uploaded) return std::cerr << "upload: " << uploaded.error().display_text() << "\n", 1;

  start = Clock::now();
  auto sealed = safe::upload(*client, state, *unlocked, unlocked->root_id, {file.string()});
  std::cout << "safe_upload_seconds=" << seconds_since(start) << "\nrss_after_safe_upload_kib=" << peak_rss_kib()
            << "\n";
  if (!sealed) return std::cerr << "safe upload: " << sealed.error().text << "\n", 1;

  // Each download starts with nothing of the earlier steps left to write
  // back, and the order alternates between rounds, so neither download pays
  // for the disk work of the other.
  auto plain_download = [&]() -> bool {
    ::sync();
    const auto began = Clock::now();
    auto downloaded = client->download(uploaded->node_id, std::nullopt, out_dir / "plain.out");
    if (downloaded && !flush_to_disk(out_dir / "plain.out")) return std::cerr << "plain download: no fsync\n", false;
    std::cout << "plain_download_seconds=" << seconds_since(began) << "\nrss_after_plain_download_kib="
              << peak_rss_kib() << "\n";
    if (!downloaded) return std::cerr << "download: " << downloaded.error().display_text() << "\n", false;
    return true;
  };
  std::filesystem::path opened;
  auto safe_download = [&]() -> bool {
    auto listing = safe::list_folder(*client, *unlocked, unlocked->root_id);
    if (!listing || listing->items.empty()) return std::cerr << "the Safe lists nothing\n", false;
    const safe::SafeItem& item = listing->items.front();
    ::sync();
    const auto began = Clock::now();
    auto saved = safe::download(*client, *unlocked, item.id, item.name, item.stored_size, out_dir);
    std::cout << "safe_download_seconds=" << seconds_since(began) << "\nrss_after_safe_download_kib="
              << peak_rss_kib() << "\n";
    if (!saved) return std::cerr << "safe download: " << saved.error().text << "\n", false;
    opened = *saved;
    return true;
  };
  const bool done = safe_first ? safe_download() && plain_download() : plain_download() && safe_download();
  if (!done) return 1;

  if (!same_files(file, out_dir / "plain.out") || !same_files(file, opened)) {
    std::cerr << "a download differs from the file\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "make-vault") return make_vault(args[1], static_cast<uint32_t>(std::stoul(args[2])));
  if ((args.size() == 6 || args.size() == 7) && args[0] == "run") {
    return run(args[1], args[2], args[3], args[4], args[5], args.size() == 7 && args[6] == "safe-first");
  }
  std::cerr << "usage: korvel-bench-safe make-vault PHRASE ITERATIONS | run SERVER TOKEN FILE OUT_DIR PHRASE "
               "[safe-first]\n";
  return 2;
}

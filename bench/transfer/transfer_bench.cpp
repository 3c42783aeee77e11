// Uploads a file whose SHA-256 is given through the API client, downloads
// it back, then hashes the file as the engine does; prints the timings and
// the process's peak memory as key=value lines for run.sh. The hash comes
// after the transfers so that the upload starts right after whatever ran
// before it, as curl's does in run.sh.
//
//   korvel-bench-transfer SERVER TOKEN FILE SHA256 OUT_FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "api/api.h"
#include "engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// SHA-256 of the file, exactly as the engine computes it before an upload.
std::string file_sha256(const std::filesystem::path& path) {
  auto digest = korvel::engine::file_sha256(path);
  return digest.ok() ? *digest : std::string();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: korvel-bench-transfer SERVER TOKEN FILE SHA256 OUT_FILE\n";
    return 2;
  }
  const std::filesystem::path file = argv[3];
  const std::string digest = argv[4];
  const std::filesystem::path out = argv[5];

  auto client = korvel::api::ApiClient::create(argv[1], argv[2]);
  if (!client.ok()) {
    std::cerr << client.error().text << "\n";
    return 1;
  }
  std::cout << "rss_before_kib=" << peak_rss_kib() << "\n";

  korvel::api::UploadRequest request{.name = "bench-" + file.filename().string(), .local_file = file,
                                     .sha256 = digest};
  auto start = Clock::now();
  auto uploaded = client->upload(request);
  const double upload_seconds = seconds_since(start);
  if (!uploaded.ok()) {
    std::cerr << "upload: " << uploaded.error().display_text() << "\n";
    return 1;
  }
  std::cout << "upload_seconds=" << upload_seconds << "\n"
            << "rss_after_upload_kib=" << peak_rss_kib() << "\n"
            << "node_id=" << uploaded->node_id << "\n";

  start = Clock::now();
  auto downloaded = client->download(uploaded->node_id, std::nullopt, out);
  const double download_seconds = seconds_since(start);
  if (!downloaded.ok()) {
    std::cerr << "download: " << downloaded.error().display_text() << "\n";
    return 1;
  }
  std::cout << "download_seconds=" << download_seconds << "\n"
            << "rss_after_download_kib=" << peak_rss_kib() << "\n";

  const auto hash_start = Clock::now();
  const bool same_digest = file_sha256(file) == digest;
  std::cout << "sha256_seconds=" << seconds_since(hash_start) << "\n";
  if (!same_digest) {
    std::cerr << "the digest given is not the file's\n";
    return 1;
  }
  if (std::filesystem::file_size(out) != std::filesystem::file_size(file) || file_sha256(out) != digest) {
    std::cerr << "download differs from the uploaded file\n";
    return 1;
  }
  return 0;
}

// Decrypted download: the body is decrypted chunk by chunk as it arrives
// into a private temporary file, which becomes the target only when complete
// and on disk, and never by replacing a file.
#include "platform/file_info.h"
#include "platform/file_io.h"
#include "safe/safe.h"
#include "safe/staged_feed.h"

namespace korvel::safe {

namespace {

// What the network hands to the decryption at a time, and how many such
// stages may be held: on two busy cores either side is now and then kept off
// the processor, and the stages waiting let the other go on meanwhile.
// Each stage after the header is one stored chunk, which the decryption
// then opens where it lies instead of copying it together first.
constexpr std::size_t kStageBytes = vault::kStoredChunkBytes;
constexpr std::size_t kStagesHeld = 4;

// Stem and extension of `name`: split at the last "." unless it is the
// first character.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

bool taken(const std::filesystem::path& path) { return platform::lstat_info(path).has_value(); }

}  // namespace

std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path target = folder / std::string(name);
  if (!taken(target)) return target;
  const auto [stem, extension] = split_extension(name);
  for (uint64_t n = 2;; ++n) {
    target = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!taken(target)) return target;
  }
}

Result<std::string> save_download(const vault::Key& key, std::string_view name, int64_t stored_size,
                                  const std::filesystem::path& folder, const FetchBody& fetch) {
  KORVEL_TRY(vault::check_name(name));
  auto part = platform::PartFile::create(folder, std::string(name));
  if (!part) return fail(std::move(part).error());

  vault::FileDecryptor reader(key, std::max<int64_t>(stored_size, 0));
  auto write = [&](std::span<const uint8_t> bytes) { return (*part)->write(bytes); };
  // Decrypting and writing run on the feed's thread, so the next megabyte
  // arrives while the last one is worked on; `failure` is the feed thread's
  // until finish() returns.
  std::optional<std::string> failure;
  StagedFeed staged(kStageBytes, [&](std::span<const uint8_t> stage) {
    auto fed = reader.feed(stage, write);
    if (!fed) failure = fed.error().text;
    return fed.ok();
  }, kStagesHeld, vault::kHeaderBytes);
  bool answered = false;
  auto sink = [&](std::string_view bytes) {
    answered = true;
    return staged.push(bytes);
  };
  auto fetched = fetch(sink);
  staged.finish();
  if (failure) return TextError{*failure};
  if (!fetched && !answered) return TextError{fetched.error().command_text()};
  const std::string cause = fetched ? std::string() : fetched.error().display_text();
  auto finished = reader.finish(cause, write);
  if (!finished) return fail(std::move(finished).error());
  KORVEL_TRY((*part)->sync_and_close());

  // A file that appeared under the chosen name meanwhile stays; the next
  // free name is taken instead.
  for (;;) {
    const std::filesystem::path target = free_name(folder, name);
    auto moved = (*part)->commit(target);
    if (!moved) return fail(std::move(moved).error());
    if (*moved == platform::PartFile::Moved::Done) return target.string();
  }
}

Result<std::string> download(const api::ApiClient& client, const OpenSafe& safe, int64_t node_id,
                             std::string_view name, int64_t stored_size, const std::filesystem::path& folder) {
  auto fetch = [&](const std::function<bool(std::string_view)>& sink) {
    return client.download_to(node_id, std::nullopt, sink);
  };
  return save_download(safe.key, name, stored_size, folder, fetch);
}

}  // namespace korvel::safe

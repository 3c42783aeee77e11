// The decrypting reader. The first byte picks the mode:
// - even: the rest is a stored file from anywhere, fed in pieces of the
//   second byte's size; the reader must never crash, and never hand out
//   anything (garbage cannot carry a valid tag under this key);
// - odd: the rest is plain content; it is encrypted, then changed at one
//   position chosen by the second and third bytes (or not at all), and read
//   back: it must come back the same when unchanged and be refused otherwise.
#include <cstdlib>
#include <string_view>

#include "vault/vault.h"

namespace {

using namespace korvel;
using namespace korvel::vault;

Result<void> feed_all(FileDecryptor& reader, std::span<const uint8_t> stored, std::size_t piece, Bytes& out) {
  auto sink = [&](std::span<const uint8_t> bytes) -> Result<void> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  };
  for (std::size_t at = 0; at < stored.size(); at += piece) {
    KORVEL_TRY(reader.feed(stored.subspan(at, std::min(piece, stored.size() - at)), sink));
  }
  return reader.finish("", sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key(Bytes(kKeyBytes, 0x42));
  if (size < 3) return 0;
  const std::span<const uint8_t> rest(data + 3, size - 3);
  const std::size_t piece = data[1] + 1u;
  if (data[0] % 2 == 0) {
    FileDecryptor reader(key, static_cast<int64_t>(rest.size()));
    Bytes out;
    if (feed_all(reader, rest, piece, out).ok() || !out.empty()) std::abort();
    return 0;
  }
  Bytes stored;
  std::size_t at = 0;
  auto read = [&](std::span<uint8_t> into) -> Result<void> {
    std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
    at += into.size();
    return {};
  };
  auto write = [&](std::span<const uint8_t> bytes) -> Result<void> {
    stored.insert(stored.end(), bytes.begin(), bytes.end());
    return {};
  };
  if (!encrypt_file(key, rest.size(), read, write).ok()) std::abort();
  const std::size_t position = (std::size_t{data[2]} * 7919u) % (stored.size() + 1);
  const bool changed = position < stored.size();
  if (changed) stored[position] ^= static_cast<uint8_t>(data[1] | 1u);
  FileDecryptor reader(key, static_cast<int64_t>(stored.size()));
  Bytes out;
  const bool opened = feed_all(reader, stored, piece, out).ok();
  if (opened == changed) std::abort();
  if (opened && out != Bytes(rest.begin(), rest.end())) std::abort();
  return 0;
}

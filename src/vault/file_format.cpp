// The stored file: a 72-byte header ("KRV1", the file key sealed under the
// master key, the chunk nonce prefix) and 1 MiB chunks sealed under the file
// key, each nonce ending in the chunk's index and each chunk's associated
// byte saying whether it is the last one.
#include <algorithm>
#include <cstring>

#include "vault/gcm.h"
#include "vault/vault.h"

namespace korvel::vault {

namespace {

// Only the first kMagicBytes of this literal are written or compared, so its terminating NUL never
// reaches a file.
constexpr char kMagic[] = "KRV1";
constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kPrefixBytes = 8;
// The sealed file key is its ciphertext followed by the GCM tag, 48 bytes, so the header is 4 + 12
// + 48 + 8 = 72 bytes.
constexpr std::size_t kWrappedBytes = kKeyBytes + kTagBytes;
// The associated byte of each chunk. A file cut after a whole chunk fails to open, because its new
// final chunk was sealed with kNotLast but is opened as last.
constexpr uint8_t kLast = 0x01;
constexpr uint8_t kNotLast = 0x00;

// The nonce is the 8-byte prefix followed by the low 32 bits of index, big-endian. Index 258 gives
// bytes 00 00 01 02 at positions 8 to 11, so a chunk moved to another position fails its tag.
std::array<uint8_t, kNonceBytes> chunk_nonce(std::span<const uint8_t, kPrefixBytes> prefix, uint64_t index) {
  std::array<uint8_t, kNonceBytes> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  const auto i = static_cast<uint32_t>(index);
  nonce[8] = static_cast<uint8_t>(i >> 24);
  nonce[9] = static_cast<uint8_t>(i >> 16);
  nonce[10] = static_cast<uint8_t>(i >> 8);
  nonce[11] = static_cast<uint8_t>(i);
  return nonce;
}

// Rounds up: ceil_div(5, 2) is 3, and ceil_div(0, n) is 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Body bytes (after the header) of a stored size, negative and short ones as 0.
uint64_t body_bytes(int64_t stored) {
  return stored > static_cast<int64_t>(kHeaderBytes) ? static_cast<uint64_t>(stored) - kHeaderBytes : 0;
}

}  // namespace

// An empty file still has one chunk, which holds only a tag. 1048577 bytes give two chunks.
uint64_t chunk_count(uint64_t plain) { return std::max<uint64_t>(1, ceil_div(plain, kPlainChunkBytes)); }

// For 1048577 plaintext bytes, two tags add 32 and the header adds 72, giving 1048681.
uint64_t stored_size(uint64_t plain) { return plain + kTagBytes * chunk_count(plain) + kHeaderBytes; }

// This inverts stored_size by counting stored chunks and subtracting one tag for each. Stored
// 1048681 leaves a body of 1048609, which is 2 chunks and 1048577 plaintext bytes. A body of 16
// bytes or fewer shows as 0.
uint64_t plain_size(int64_t stored) {
  const uint64_t h = body_bytes(stored);
  const uint64_t n = std::max<uint64_t>(1, ceil_div(h, kStoredChunkBytes));
  return h > kTagBytes * n ? h - kTagBytes * n : 0;
}

Result<void, EncryptError> encrypt_file(const Key& master, uint64_t plain, const ReadExactly& read,
                                        const Write& write) {
  // Each file gets its own key, so chunk nonces only need to differ within one file.
  const Key file_key = Key::random();
  const Bytes header_nonce = random_bytes(kNonceBytes);
  const Bytes prefix = random_bytes(kPrefixBytes);

  Bytes header;
  header.reserve(kHeaderBytes);
  header.insert(header.end(), kMagic, kMagic + kMagicBytes);
  header.insert(header.end(), header_nonce.begin(), header_nonce.end());
  const Bytes wrapped = seal(master, header_nonce, file_key.bytes());
  header.insert(header.end(), wrapped.begin(), wrapped.end());
  header.insert(header.end(), prefix.begin(), prefix.end());
  // The header goes out before any chunk, so a failed header write returns before anything is
  // read.
  if (auto written = write(header); !written) return EncryptError{EncryptError::Kind::Write, written.error().text};

  const uint64_t chunks = chunk_count(plain);
  const std::span<const uint8_t, kPrefixBytes> prefix_span(prefix.data(), kPrefixBytes);
  // The buffer is sized for the largest chunk plus its tag and is reused for every chunk. For
  // plain 0 it is 16 bytes; for anything over 1 MiB it is 1 MiB + 16.
  Bytes buffer(static_cast<std::size_t>(std::min<uint64_t>(plain, kPlainChunkBytes)) + kTagBytes);
  uint64_t remaining = plain;
  for (uint64_t i = 0; i < chunks; ++i) {
    // Every chunk but the last is exactly kPlainChunkBytes long. For plain 0 the single chunk has
    // length 0, and only its tag is written.
    const auto length = static_cast<std::size_t>(std::min<uint64_t>(remaining, kPlainChunkBytes));
    std::span<uint8_t> chunk(buffer.data(), length);
    // read must fill the whole span. The buffer is wiped before returning, so partial plaintext is
    // not left in memory.
    if (auto got = read(chunk); !got) {
      wipe(buffer);
      return EncryptError{EncryptError::Kind::Read, got.error().text};
    }
    const uint8_t flag = i + 1 == chunks ? kLast : kNotLast;
    // Sealing happens in place: ciphertext overwrites the plaintext and the tag lands right after
    // it, so one write sends both.
    gcm_seal(file_key, chunk_nonce(prefix_span, i), chunk, {&flag, 1}, chunk.data(), chunk.data() + length);
    if (auto written = write({buffer.data(), length + kTagBytes}); !written)
      return EncryptError{EncryptError::Kind::Write, written.error().text};
    remaining -= length;
  }
  return {};
}

// The stored size alone fixes how many chunks are expected and how long each one is, before any
// byte arrives.
FileDecryptor::FileDecryptor(const Key& master, int64_t stored) : master_(master) {
  remaining_ = body_bytes(stored);
  // An authentic file has at least one chunk; see the header.
  chunks_ = std::max<uint64_t>(1, ceil_div(remaining_, kStoredChunkBytes));
}

FileDecryptor::~FileDecryptor() { wipe(chunk_); }

bool FileDecryptor::complete() const { return !error_ && header_have_ == kHeaderBytes && next_ == chunks_; }

// The text is recorded so that every later feed and finish returns it again. Plaintext still in
// the chunk buffer is wiped.
Result<void> FileDecryptor::failed(std::string text) {
  error_ = text;
  wipe(chunk_);
  return TextError{std::move(text)};
}

// This is the stored length of the next chunk: 1 MiB + 16, or whatever remains for the last one.
// It never grows as chunks are opened.
std::size_t FileDecryptor::current_chunk_bytes() const {
  return static_cast<std::size_t>(std::min<uint64_t>(remaining_, kStoredChunkBytes));
}

Result<void> FileDecryptor::take_header() {
  if (std::memcmp(header_.data(), kMagic, kMagicBytes) != 0) return failed(kNotSafeFile);
  std::span<const uint8_t> header(header_);
  auto key = unseal(master_, header.subspan(kMagicBytes, kNonceBytes),
                    header.subspan(kMagicBytes + kNonceBytes, kWrappedBytes));
  if (!key || key->size() != kKeyBytes) return failed(kOtherKey);
  file_key_ = Key(*key);
  wipe(*key);
  // The prefix is the last 8 header bytes, at offset 4 + 12 + 48 = 64.
  std::copy_n(header_.begin() + kMagicBytes + kNonceBytes + kWrappedBytes, kPrefixBytes, prefix_.begin());
  // The first chunk is the largest, so this single allocation holds every later chunk.
  chunk_.resize(std::max(current_chunk_bytes(), kTagBytes));
  return {};
}

Result<void> FileDecryptor::take_chunk(const Write& sink) {
  const std::size_t length = current_chunk_bytes();
  if (length < kTagBytes) return failed(kTampered);
  return open_chunk({chunk_.data(), length}, sink);
}

// stored is either the chunk buffer or a span of the caller's input. Plaintext always goes into
// the chunk buffer, which fits because plaintext is 16 bytes shorter than stored.
Result<void> FileDecryptor::open_chunk(std::span<const uint8_t> stored, const Write& sink) {
  const std::size_t plain = stored.size() - kTagBytes;
  const uint8_t flag = next_ + 1 == chunks_ ? kLast : kNotLast;
  if (!gcm_open(file_key_, chunk_nonce(prefix_, next_), stored.first(plain), stored.data() + plain, {&flag, 1},
                chunk_.data()))
    return failed(kTampered);
  // Plaintext reaches the sink only after its tag has been verified. A sink failure also stops the
  // decryptor, with the sink's text.
  if (auto written = sink({chunk_.data(), plain}); !written) return failed(written.error().text);
  // The counters advance only after success, so after a failure they still point at the chunk that
  // failed.
  remaining_ -= stored.size();
  ++next_;
  chunk_have_ = 0;
  return {};
}

Result<void> FileDecryptor::feed(std::span<const uint8_t> bytes, const Write& sink) {
  if (error_) return TextError{*error_};
  // Bytes beyond the stored size are never consumed.
  while (!bytes.empty() && next_ < chunks_) {
    if (header_have_ < kHeaderBytes) {
      const std::size_t take = std::min(bytes.size(), kHeaderBytes - header_have_);
      std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_have_));
      header_have_ += take;
      bytes = bytes.subspan(take);
      // The header is checked as soon as its last byte arrives, so a wrong master key fails before
      // any chunk is read.
      if (header_have_ == kHeaderBytes) KORVEL_TRY(take_header());
      continue;
    }
    const std::size_t want = current_chunk_bytes();
    // The fast path applies only when no partial chunk is pending. Chunks shorter than a tag are
    // left to the copying path, where take_chunk refuses them.
    if (chunk_have_ == 0 && bytes.size() >= want && want >= kTagBytes) {
      // A whole chunk in the input is opened where it lies, saving a copy.
      KORVEL_TRY(open_chunk(bytes.first(want), sink));
      bytes = bytes.subspan(want);
      continue;
    }
    const std::size_t take = std::min(bytes.size(), want - chunk_have_);
    std::copy_n(bytes.begin(), take, chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_have_));
    chunk_have_ += take;
    bytes = bytes.subspan(take);
    if (chunk_have_ == want) KORVEL_TRY(take_chunk(sink));
  }
  return {};
}

Result<void> FileDecryptor::finish(std::string_view cause, const Write& sink) {
  if (error_) return TextError{*error_};
  // If fewer than 72 bytes arrived, the stream is reported as not a file of this format rather
  // than as cut short.
  if (header_have_ < kHeaderBytes) return failed(kNotSafeFile);
  // A stored size too small for one tag leaves a chunk that can never fill;
  // it is checked (and refused) here rather than waited for.
  if (next_ < chunks_ && current_chunk_bytes() < kTagBytes && chunk_have_ == current_chunk_bytes())
    KORVEL_TRY(take_chunk(sink));
  // A stored size of 72, meaning one 0-byte chunk, has already failed as tampered above. What is
  // left here is a stream that stopped before its stated size.
  if (next_ < chunks_) {
    // An empty cause falls back to a fixed text saying the server's response ended early.
    std::string why = cause.empty() ? std::string("ответ сервера закончился раньше времени") : std::string(cause);
    return failed(kIncompletePrefix + why);
  }
  return {};
}

}  // namespace korvel::vault


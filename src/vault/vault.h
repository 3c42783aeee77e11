// The Safe's cryptography: the 32-byte key type, AES-256-GCM, PBKDF2, the
// strict text codecs, the vault's unlock rules, stored names and the chunked
// stored-file format shared byte for byte with the browser side.
//
// Everything here is pure computation on the caller's thread; nothing touches
// the network, the disk or a clock, and nothing throws. Key material lives
// only in `Key` (and in scratch buffers that are wiped before they are
// freed); it is never logged or put into an error text.
//
// A failure of the system's random generator or of the cipher library on
// inputs the caller checked is not an error the user can act on: it ends the
// process with a diagnostic naming the step ("случайные байты", "шифрование").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "common/result.h"

namespace korvel::vault {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHeaderBytes = 72;
constexpr std::size_t kPlainChunkBytes = 1048576;
constexpr std::size_t kStoredChunkBytes = kPlainChunkBytes + kTagBytes;
constexpr std::size_t kNameLimitBytes = 160;

// A 32-byte key that overwrites itself with zeros when it is dropped or
// replaced. Copies are independent and wipe themselves too.
class Key {
 public:
  Key();  // all zeros
  // `bytes` must be exactly 32 bytes long (a shorter or longer one is a
  // programming error and ends the process).
  explicit Key(std::span<const uint8_t> bytes);
  Key(const Key& other);
  Key& operator=(const Key& other);
  ~Key();

  // A fresh key from the system's generator.
  static Key random();

  std::span<const uint8_t, kKeyBytes> bytes() const { return bytes_; }
  bool operator==(const Key& other) const;

 private:
  std::array<uint8_t, kKeyBytes> bytes_;
};

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<uint8_t> bytes);
void wipe(std::string& text);

// `n` bytes from the system's cryptographic generator.
Bytes random_bytes(std::size_t n);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by the 16-byte tag.
Bytes seal(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
           std::span<const uint8_t> associated = {});
// The plaintext, or nothing when the nonce is not 12 bytes, the input is
// shorter than the tag, or the tag does not verify.
std::optional<Bytes> unseal(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                            std::span<const uint8_t> associated = {});

// The key sealed in `wrapped_text` under `key` with the nonce `nonce_text`
// (both strict standard Base64, empty associated data), or nothing when
// either does not decode, the tag does not verify or the result is not 32
// bytes.
std::optional<Key> unwrap_key(const Key& key, std::string_view nonce_text, std::string_view wrapped_text);

// PBKDF2-HMAC-SHA256 with one 32-byte output block.
Key pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations);

// ---- Text codecs (RFC 4648). Decoders are strict and answer nothing for
// any input that is not the canonical encoding.

std::string encode_base64(std::span<const uint8_t> bytes);
// Standard alphabet with exactly the canonical `=` padding; the unused low
// bits of the last character must be zero.
std::optional<Bytes> decode_base64(std::string_view text);
std::string encode_base64url(std::span<const uint8_t> bytes);  // without padding
// URL alphabet, no padding at all, no leftover single character, unused low
// bits zero.
std::optional<Bytes> decode_base64url(std::string_view text);
// The recovery key's loose Base32: the text is upper-cased with the full
// Unicode mapping, then every UTF-8 byte outside "A–Z2–7" (spaces, hyphens,
// `=`, bytes of other characters) is skipped, 5 bits per kept byte, leftover
// bits dropped. Answers whatever length that gives.
Bytes decode_recovery_base32(std::string_view text);

// ---- Unicode (ICU). Inputs are UTF-8; invalid sequences become U+FFFD.

std::string nfc(std::string_view text);
std::string upper_case(std::string_view text);  // full mapping, no locale
std::string lower_case(std::string_view text);  // full mapping, no locale

// ---- Unlocking with the server's key material.

// The master key from the phrase: NFC, PBKDF2 with `salt` and `iterations`,
// then `iv`/`wrapped`. Fails with "Фраза не подходит".
Result<Key> open_with_phrase(const api::VaultKeys& keys, std::string_view phrase);
// The master key from the recovery key text; a decoded length other than 32
// fails before any decryption. Fails with "Ключ восстановления не подходит".
Result<Key> open_with_recovery(const api::VaultKeys& keys, std::string_view recovery);

// ---- Names.

// Empty or blank, or holding "/" or "\" → "Недопустимое имя"; over 160
// UTF-8 bytes → "Имя «{name}» слишком длинное для «Сейфа»".
Result<void> check_name(std::string_view name);
// Fresh nonce + sealed UTF-8 name, as Base64url without padding.
std::string encrypt_name(const Key& master, std::string_view name);
// The plain name, or nothing: trailing `=` are dropped, then strict
// Base64url, at least 28 bytes, the tag must verify and the result must be
// valid UTF-8.
std::optional<std::string> decrypt_name(const Key& master, std::string_view stored);

// ---- The stored file.

// Chunks of a file of `plain` bytes (at least one).
uint64_t chunk_count(uint64_t plain);
// plain + 16 × chunks + 72.
uint64_t stored_size(uint64_t plain);
// The plain size a listing shows for stored size `stored` (negative reads
// as 0); never negative.
uint64_t plain_size(int64_t stored);

// Fills `into` completely from the source, or fails with the read's text.
using ReadExactly = std::function<Result<void>(std::span<uint8_t> into)>;
// Takes the next bytes of the output, or fails with its text.
using Write = std::function<Result<void>(std::span<const uint8_t> bytes)>;

struct EncryptError {
  enum class Kind { Read, Write };
  Kind kind = Kind::Read;
  std::string text;
};

// Writes the whole stored form of a `plain`-byte source: the 72-byte header,
// then every chunk sealed under a fresh file key. One 1 MiB buffer is reused;
// each chunk is handed to `write` as soon as it is sealed.
Result<void, EncryptError> encrypt_file(const Key& master, uint64_t plain, const ReadExactly& read,
                                        const Write& write);

// The error texts of the decrypting reader.
inline constexpr char kNotSafeFile[] = "Это не файл «Сейфа»";
inline constexpr char kOtherKey[] = "Файл зашифрован другим ключом";
inline constexpr char kIncompletePrefix[] = "Файл скачался не полностью: ";
inline constexpr char kTampered[] = "Файл повреждён или изменён";

// The decrypting reader, fed the stored file piece by piece as it arrives.
// It checks the header as soon as 72 bytes are in, then hands out each chunk's
// plaintext once that chunk verifies; nothing unverified ever reaches the
// sink. Bytes after the last chunk of `stored` are ignored.
//
// A stored size below one header and one tag cannot hold an authentic file
// (every file has at least one chunk), so it reads one empty final chunk and
// fails with "Файл повреждён или изменён" rather than yielding an empty file.
class FileDecryptor {
 public:
  FileDecryptor(const Key& master, int64_t stored);
  ~FileDecryptor();
  FileDecryptor(const FileDecryptor&) = delete;
  FileDecryptor& operator=(const FileDecryptor&) = delete;

  // Takes the next bytes; fails with the reader's text or the sink's own.
  // After a failure every later call fails the same way.
  Result<void> feed(std::span<const uint8_t> bytes, const Write& sink);
  // The source has ended (`cause`: the read error, or empty for a plain end).
  // Succeeds only when every chunk arrived and verified.
  Result<void> finish(std::string_view cause, const Write& sink);
  // True once every chunk verified.
  bool complete() const;

 private:
  Result<void> take_header();
  Result<void> take_chunk(const Write& sink);
  // Opens the current chunk, `stored` (held in chunk_ or lying whole in the
  // input), into chunk_ and hands its plain bytes to `sink`.
  Result<void> open_chunk(std::span<const uint8_t> stored, const Write& sink);
  Result<void> failed(std::string text);
  std::size_t current_chunk_bytes() const;

  Key master_;
  Key file_key_;
  std::array<uint8_t, 8> prefix_{};
  std::array<uint8_t, kHeaderBytes> header_{};
  std::size_t header_have_ = 0;
  uint64_t chunks_ = 0;       // to read
  uint64_t next_ = 0;         // index of the chunk being filled
  uint64_t remaining_ = 0;    // stored bytes after the header still expected
  Bytes chunk_;               // one stored chunk
  std::size_t chunk_have_ = 0;
  std::optional<std::string> error_;
};

}  // namespace korvel::vault

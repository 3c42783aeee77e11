// The download's file half without a server: the reader's tamper table (no
// plaintext may ever be left behind), the " (n)" names, and a download that
// neither replaces a file that appeared meanwhile nor shares its temporary
// file with another download.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/test_support.h"
#include "safe/safe.h"
#include "vault/test_vault.h"

namespace korvel::safe {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using vault::Bytes;
using vault::testing::encrypt_bytes;

// The vault's own sizes, so the tamper offsets below follow the stored format.
constexpr std::size_t kChunk = vault::kPlainChunkBytes;
constexpr std::size_t kStoredChunk = vault::kStoredChunkBytes;
constexpr std::size_t kHeader = vault::kHeaderBytes;

// Deterministic bytes from a seed; each test size gets its own seed, so different sizes do not
// share content.
Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  std::mt19937 random(seed);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// A body served in 8 KiB pieces, as the HTTP client hands it over, ending
// with `cut_error` when given.
FetchBody serve(Bytes body, std::optional<std::string> cut_error = std::nullopt) {
  // The body is captured by value, so the returned FetchBody owns it. A sink that answers false
  // stops the loop with a Failed error, as happens once the decryption has refused the data.
  return [body = std::move(body), cut_error](const std::function<bool(std::string_view)>& sink) -> api::ApiResult<void> {
    for (std::size_t at = 0; at < body.size(); at += 8192) {
      const std::size_t n = std::min<std::size_t>(8192, body.size() - at);
      if (!sink({reinterpret_cast<const char*>(body.data() + at), n}))
        return api::ApiError{api::ApiErrorKind::Failed, "Передача остановлена", true};
    }
    // The cut error comes only after the whole body was delivered. save_download then passes its
    // display text to reader.finish as the cause.
    if (cut_error) return api::ApiError{api::ApiErrorKind::Unreachable, *cut_error};
    return {};
  };
}

// Sorted, so the comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One way of spoiling a stored body, with the exact error text save_download must return for it.
struct Tamper {
  const char* what;
  std::size_t min_chunks;  // the case needs at least this many chunks
  // Changes the stored bytes and the stored size the listing would show;
  // answers the cut-off error, if the body ends with one.
  std::function<std::optional<std::string>(Bytes& body, int64_t& stored)> apply;
  // Compared in full against the error's text.
  std::string error;
};

// An empty file still counts as one chunk. For example 0 gives 1, kChunk gives 1, kChunk + 1 gives
// 2 and 2 * kChunk + 1 gives 3.
std::size_t chunks_of(std::size_t plain) { return std::max<std::size_t>(1, (plain + kChunk - 1) / kChunk); }

TEST(SafeDownloadTamper, EveryChangeIsRefusedWithItsTextAndLeavesNothing) {
  const vault::Key key = vault::Key::random();
  // The expected text for a cut body: kIncompletePrefix followed by the display text of the
  // Unreachable error that serve() ends with.
  const std::string incomplete = std::string(vault::kIncompletePrefix) + "Нет связи с сервером: обрыв";
  const std::vector<Tamper> tampers = {
      {"cut at a chunk boundary", 1,
       [](Bytes& b, int64_t&) {
         // Removes the whole last stored chunk: (size - kHeader - 1) % kStoredChunk + 1 is its
         // length, from 1 to kStoredChunk. With a last chunk of 10 bytes that is (kStoredChunk +
         // 9) % kStoredChunk + 1 = 10. The listed size stays the same, so the body is short.
         b.resize(b.size() - ((b.size() - kHeader - 1) % kStoredChunk + 1));
         return std::optional<std::string>("обрыв");
       },
       incomplete},
      {"cut inside a chunk", 1,
       [](Bytes& b, int64_t&) {
         b.resize(b.size() - 1);
         return std::optional<std::string>("обрыв");
       },
       incomplete},
      {"last chunk dropped", 1,
       [](Bytes& b, int64_t& stored) {
         b.resize(b.size() - ((b.size() - kHeader - 1) % kStoredChunk + 1));
         // Here the listed size shrinks too and no error follows, so the download looks complete;
         // it must still be refused as tampered.
         stored = static_cast<int64_t>(b.size());
         return std::optional<std::string>();
       },
       vault::kTampered},
      {"two chunks swapped", 2,
       [](Bytes& b, int64_t&) {
         const auto first = b.begin() + kHeader;
         const auto second = first + kStoredChunk;
         // The end of the second chunk is clipped to the body's end, so a short second chunk, as
         // at size kChunk + 1, still swaps.
         const auto end = second + static_cast<std::ptrdiff_t>(std::min(kStoredChunk, static_cast<std::size_t>(b.end() - second)));
         std::rotate(first, second, end);
         return std::optional<std::string>();
       },
       vault::kTampered},
      {"bit flipped in the magic", 1, [](Bytes& b, int64_t&) { b[0] ^= 1; return std::optional<std::string>(); },
       vault::kNotSafeFile},
      {"bit flipped in the header nonce", 1, [](Bytes& b, int64_t&) { b[5] ^= 1; return std::optional<std::string>(); },
       vault::kOtherKey},
      {"bit flipped in the wrapped file key", 1,
       [](Bytes& b, int64_t&) { b[40] ^= 1; return std::optional<std::string>(); }, vault::kOtherKey},
      {"bit flipped in the chunk nonce prefix", 1,
       [](Bytes& b, int64_t&) { b[66] ^= 1; return std::optional<std::string>(); }, vault::kTampered},
      {"bit flipped in a tag", 1,
       [](Bytes& b, int64_t&) { b.back() ^= 0x80; return std::optional<std::string>(); }, vault::kTampered},
      {"bit flipped in a body byte", 1,
       [](Bytes& b, int64_t&) {
         // With an empty file the body after the header is only a tag.
         if (b.size() == kHeader + vault::kTagBytes) b[kHeader] ^= 1;  // only a tag: flip that
         else b[kHeader] ^= 4;
         return std::optional<std::string>();
       },
       vault::kTampered},
      {"first chunk appended after the last", 1,
       [](Bytes& b, int64_t& stored) {
         // The file's own first chunk once more after its last one; listed
         // as part of the file.
         Bytes copy(b.begin() + kHeader, b.begin() + kHeader + std::min(kStoredChunk, b.size() - kHeader));
         b.insert(b.end(), copy.begin(), copy.end());
         // The listed size includes the copy, so the extra chunk arrives as part of the file and
         // not as surplus.
         stored = static_cast<int64_t>(b.size());
         return std::optional<std::string>();
       },
       vault::kTampered},
      {"header only, listed as such", 1,
       [](Bytes& b, int64_t& stored) {
         // The header alone, listed at that size, so nothing is missing by size yet no chunk is
         // left.
         b.resize(kHeader);
         stored = static_cast<int64_t>(kHeader);
         return std::optional<std::string>();
       },
       vault::kTampered},
      {"shorter than a header", 1,
       [](Bytes& b, int64_t&) {
         // A body too short to hold a header at all.
         b.resize(40);
         return std::optional<std::string>();
       },
       vault::kNotSafeFile},
  };

  // Sizes around the chunk boundary give one, two and three chunks; cases needing two chunks skip
  // the one-chunk sizes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 1}) {
    const Bytes plain = pattern(size, static_cast<unsigned>(size));
    const Bytes stored = encrypt_bytes(key, plain);
    for (const Tamper& tamper : tampers) {
      if (chunks_of(size) < tamper.min_chunks) continue;
      // A fresh folder per case, so the emptiness check sees only what this case left: neither the
      // target nor a temporary file.
      TempDir dir;
      Bytes body = stored;
      int64_t listed = static_cast<int64_t>(stored.size());
      // `listed` starts as the true stored size and is changed only by the cases that list a
      // different one.
      std::optional<std::string> cut = tamper.apply(body, listed);
      auto saved = save_download(key, "file.bin", listed, dir.path(), serve(body, cut));
      ASSERT_FALSE(saved.ok()) << tamper.what << ", size " << size;
      EXPECT_EQ(saved.error().text, tamper.error) << tamper.what << ", size " << size;
      EXPECT_TRUE(names_in(dir.path()).empty()) << tamper.what << ", size " << size;
    }
    TempDir dir;
    // An intact body under a different random key must be refused as another key's file.
    auto other = save_download(vault::Key::random(), "file.bin", static_cast<int64_t>(stored.size()), dir.path(),
                               serve(stored));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text, vault::kOtherKey) << size;
    EXPECT_TRUE(names_in(dir.path()).empty());

    // The same folder is reused after the failure, so "file.bin" must be the one and only name
    // left.
    auto good = save_download(key, "file.bin", static_cast<int64_t>(stored.size()), dir.path(), serve(stored));
    ASSERT_TRUE(good.ok()) << good.error().text;
    EXPECT_EQ(read_all(*good), plain) << size;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file.bin"});
  }
}

TEST(SafeDownloadTamper, AServerErrorBeforeTheBodyKeepsItsOwnText) {
  TempDir dir;
  // The sink is never called, so save_download's `answered` stays false and it returns the error's
  // command text, expected here to be the message itself.
  FetchBody refused = [](const std::function<bool(std::string_view)>&) -> api::ApiResult<void> {
    return api::ApiError{api::ApiErrorKind::Failed, "Файл не найден"};
  };
  auto saved = save_download(vault::Key::random(), "a.txt", 100, dir.path(), refused);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text, "Файл не найден");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(SafeDownloadNames, TakeTheFirstFreeNumberedName) {
  TempDir dir;
  // "report (2).pdf" is taken too, so "report.pdf" must move on to 3.
  for (const char* existing : {"report.pdf", "report (2).pdf", ".bashrc", "archive.tar.gz", "name"})
    std::ofstream(dir.path() / existing) << "x";
  const struct {
    const char* name;
    const char* saved;
  } cases[] = {
      {"report.pdf", "report (3).pdf"}, {".bashrc", ".bashrc (2)"},     {"archive.tar.gz", "archive.tar (2).gz"},
      {"name", "name (2)"},             {"new.txt", "new.txt"},
  };
  // A free name such as "new.txt" comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(free_name(dir.path(), c.name).filename(), c.saved) << c.name;
}

TEST(SafeDownloadMends, AFileThatAppearsDuringTheDownloadIsKept) {
  const vault::Key key = vault::Key::random();
  const Bytes plain = pattern(3000, 1);
  const Bytes stored = encrypt_bytes(key, plain);
  TempDir dir;
  const fs::path target = dir.path() / "photo.jpg";
  FetchBody body = [&](const std::function<bool(std::string_view)>& sink) -> api::ApiResult<void> {
    // The user saves a file under the same name while the body arrives.
    std::ofstream(target) << "mine";
    // The whole stored body goes in one call; StagedFeed cuts it into stages itself.
    sink({reinterpret_cast<const char*>(stored.data()), stored.size()});
    return {};
  };
  auto saved = save_download(key, "photo.jpg", static_cast<int64_t>(stored.size()), dir.path(), body);
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  // The commit found "photo.jpg" taken, so the loop in save_download moved on to the next free
  // name.
  EXPECT_EQ(fs::path(*saved).filename(), "photo (2).jpg");
  EXPECT_EQ(read_all(*saved), plain);
  EXPECT_EQ(read_all(target), Bytes({'m', 'i', 'n', 'e'}));
}

TEST(SafeDownloadMends, TemporaryFilesArePrivateToTheirDownload) {
  const vault::Key key = vault::Key::random();
  const Bytes first = pattern(kChunk + 5000, 2);
  const Bytes second = pattern(7000, 3);
  const Bytes stored_first = encrypt_bytes(key, first);
  const Bytes stored_second = encrypt_bytes(key, second);
  TempDir dir;
  // A user's own file with the name the temporary file would once have had.
  std::ofstream(dir.path() / ".doc.txt.korvel-part") << "user data";

  // Both downloads are inside their bodies at the same time.
  std::mutex mu;
  std::condition_variable cv;
  int halfway = 0;
  // A barrier for two: each body waits after its first half until the other has reached its own
  // half, so both temporary files exist at once.
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++halfway;
    cv.notify_all();
    cv.wait(lock, [&] { return halfway == 2; });
  };
  auto body_of = [&](const Bytes& stored) {
    // `stored` and `meet` are taken by reference; both outlive the threads, which are joined
    // below.
    return [&stored, &meet](const std::function<bool(std::string_view)>& sink) -> api::ApiResult<void> {
      const std::size_t half = stored.size() / 2;
      sink({reinterpret_cast<const char*>(stored.data()), half});
      meet();
      sink({reinterpret_cast<const char*>(stored.data() + half), stored.size() - half});
      return {};
    };
  };
  // Both results start as errors, so a thread that never assigned one fails the check below.
  Result<std::string> a = TextError{};
  Result<std::string> b = TextError{};
  std::thread one([&] { a = save_download(key, "doc.txt", static_cast<int64_t>(stored_first.size()), dir.path(), body_of(stored_first)); });
  std::thread two([&] { b = save_download(key, "doc.txt", static_cast<int64_t>(stored_second.size()), dir.path(), body_of(stored_second)); });
  one.join();
  two.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  std::map<std::string, Bytes> got = {{fs::path(*a).filename(), read_all(*a)}, {fs::path(*b).filename(), read_all(*b)}};
  ASSERT_EQ(got.size(), 2u);
  // Either download may win "doc.txt"; the other must get "doc (2).txt" with its own content.
  EXPECT_TRUE((got["doc.txt"] == first && got["doc (2).txt"] == second) ||
              (got["doc.txt"] == second && got["doc (2).txt"] == first));
  // Exactly these three names: both targets and the user's file, and no temporary file left
  // behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".doc.txt.korvel-part", "doc (2).txt", "doc.txt"}));
  EXPECT_EQ(read_all(dir.path() / ".doc.txt.korvel-part"), Bytes({'u', 's', 'e', 'r', ' ', 'd', 'a', 't', 'a'}));
}

}  // namespace
}  // namespace korvel::safe

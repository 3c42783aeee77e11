#include "upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crypto.h"

namespace korvel::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 1 << 20;
// A part's bytes are gathered this far before each write.
constexpr size_t kWriteBuffer = 256 << 10;

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool write_at(int fd, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(wrote));
    offset += wrote;
  }
  return true;
}

// Feeds `length` bytes of `fd` from `offset` (or up to its end when
// `length` is negative) to `sha`, read through `buffer`; answers how many
// there were, or -1.
int64_t hash_range(int fd, int64_t offset, int64_t length, Sha256& sha, std::vector<char>& buffer) {
  int64_t total = 0;
  while (length < 0 || total < length) {
    size_t want = buffer.size();
    if (length >= 0) want = static_cast<size_t>(std::min<int64_t>(length - total, static_cast<int64_t>(want)));
    const ssize_t got = ::pread(fd, buffer.data(), want, offset + total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(got));
    total += got;
  }
  return total;
}

// Waits until the disk has the range, then lets its pages leave the page
// cache. Only a hint: a range written again meanwhile stays.
void drop_written(int fd, int64_t offset, int64_t length) {
  ::sync_file_range(fd, offset, length,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

bool is_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

struct UploadFiles::Entry {
  enum class Part : uint8_t { Unknown, Writing, Written };

  Entry(std::string session, const PartLayout& cut)
      : id(std::move(session)), layout(cut), parts(static_cast<size_t>(cut.parts), Part::Unknown),
        sha(start_sha256()) {}

  int64_t part_size(int64_t n) const { return std::min(layout.part_bytes, layout.size - n * layout.part_bytes); }

  // The hash starts over from the first part, and a fold under way is dropped.
  void restart_hash() {
    sha = start_sha256();
    hashed = 0;
    ++generation;
  }

  const std::string id;
  const PartLayout layout;
  std::mutex mu;
  std::condition_variable changed;
  // The kernel lets one write into a file at a time and has the others spin
  // while it lasts; parts sent side by side queue here instead, asleep.
  std::mutex file_writes;
  // What this process wrote of each part (Unknown after a restart: only the
  // markers tell then).
  std::vector<Part> parts;        // guarded by mu
  int writers = 0;                // guarded by mu
  bool held = false;              // guarded by mu: a completion holds the session
  bool gone = false;              // guarded by mu: discarded
  bool published = false;         // guarded by mu: its files became the content's
  bool queued = false;            // guarded by mu: waiting for the worker
  int64_t folding = -1;           // guarded by mu: the part the worker reads now
  std::unique_ptr<Sha256> sha;    // guarded by mu; the worker borrows it while folding
  int64_t hashed = 0;             // guarded by mu: parts folded into sha, from the first
  uint64_t generation = 0;        // guarded by mu
};

UploadFiles::UploadFiles(fs::path dir)
    : dir_(std::move(dir)), fold_buffer_(kReadBuffer), worker_([this] { work(); }) {}

UploadFiles::~UploadFiles() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

fs::path UploadFiles::data_path(const std::string& id) const { return dir_ / (id + ".data"); }

fs::path UploadFiles::marker_path(const std::string& id, int64_t n) const {
  return dir_ / (id + "." + std::to_string(n));
}

std::shared_ptr<UploadFiles::Entry> UploadFiles::entry(const std::string& id, const PartLayout& layout) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = entries_[id];
  if (!slot) slot = std::make_shared<Entry>(id, layout);
  return slot;
}

void UploadFiles::forget(const std::string& id, const std::shared_ptr<Entry>& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = entries_.find(id);
  if (found != entries_.end() && found->second == entry) entries_.erase(found);
}

void UploadFiles::remove_files(const std::string& id, int64_t parts) const {
  for (int64_t n = 0; n < parts; ++n) ::unlink(marker_path(id, n).c_str());
  ::unlink(data_path(id).c_str());
}

UploadFiles::Written UploadFiles::write_part(const std::string& id, const PartLayout& layout, int64_t n,
                                             const PartSource& source, const std::function<bool()>& still_open) {
  auto e = entry(id, layout);
  const auto index = static_cast<size_t>(n);
  Entry::Part before;
  {
    std::unique_lock<std::mutex> lock(e->mu);
    e->changed.wait(lock, [&] {
      return e->gone || (!e->held && e->parts[index] != Entry::Part::Writing && e->folding != n);
    });
    if (e->gone) return Written::Gone;
    before = e->parts[index];
    e->parts[index] = Entry::Part::Writing;
    ++e->writers;
    // New bytes for a part already in the hash: it starts over.
    if (n < e->hashed) e->restart_hash();
  }
  // Lets the part go on every way out, a database failure in still_open
  // included: with the bytes' fate, or as it was when nothing was written.
  struct Release {
    Entry& e;
    size_t index;
    Entry::Part state;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(e.mu);
        --e.writers;
        e.parts[index] = state;
      }
      e.changed.notify_all();
    }
  };
  Written outcome = Written::Gone;
  {
    Release release{*e, index, before};
    if (still_open()) {
      outcome = write_whole_part(id, layout, n, source, e->file_writes);
      // A part written in part must not pass for the earlier whole one.
      if (outcome != Written::Ok) ::unlink(marker_path(id, n).c_str());
      release.state = outcome == Written::Ok ? Entry::Part::Written : Entry::Part::Unknown;
    }
  }
  if (outcome == Written::Gone) {
    forget(id, e);
    return Written::Gone;
  }
  // A session of one part is completed right after it, so hashing it apart
  // would only add a hand-over to the worker.
  bool fold = false;
  if (outcome == Written::Ok && layout.parts > 1) {
    std::lock_guard<std::mutex> lock(e->mu);
    if (!e->queued && !e->held && e->hashed < layout.parts &&
        e->parts[static_cast<size_t>(e->hashed)] == Entry::Part::Written)
      e->queued = fold = true;
  }
  if (fold) queue_hashing(e);
  return outcome;
}

UploadFiles::Written UploadFiles::write_whole_part(const std::string& id, const PartLayout& layout, int64_t n,
                                                   const PartSource& source, std::mutex& file_writes) const {
  const int64_t offset = n * layout.part_bytes;
  const int64_t length = std::min(layout.part_bytes, layout.size - offset);
  // A part sent again loses its mark before its first new byte lands: if the
  // process dies mid-part, a restart must not take the torn bytes for the
  // earlier whole part.
  if (::unlink(marker_path(id, n).c_str()) != 0 && errno != ENOENT) return Written::Failed;
  Fd data(::open(data_path(id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!data.ok()) return Written::Failed;
  std::vector<char> buffer;
  const size_t buffer_bytes = std::clamp<size_t>(static_cast<size_t>(length), 1, kWriteBuffer);
  buffer.reserve(buffer_bytes);
  int64_t flushed = 0;
  bool failed = false;
  auto flush = [&] {
    std::lock_guard<std::mutex> one_at_a_time(file_writes);
    failed = !write_at(data.get(), std::string_view(buffer.data(), buffer.size()), offset + flushed);
    flushed += static_cast<int64_t>(buffer.size());
    buffer.clear();
    return !failed;
  };
  const bool whole = source([&](std::string_view piece) {
    if (flushed + static_cast<int64_t>(buffer.size() + piece.size()) > length) return false;
    while (!piece.empty()) {
      const size_t take = std::min(piece.size(), buffer_bytes - buffer.size());
      buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece.remove_prefix(take);
      if (buffer.size() == buffer_bytes && !flush()) return false;
    }
    return true;
  });
  if (failed) return Written::Failed;
  if (!whole || flushed + static_cast<int64_t>(buffer.size()) != length) return Written::Short;
  if (!buffer.empty() && !flush()) return Written::Failed;
  // The disk starts on the part now rather than all at once at completion;
  // a session's only part is flushed by its completion right after.
  if (layout.parts > 1) ::sync_file_range(data.get(), offset, length, SYNC_FILE_RANGE_WRITE);
  // The marker is a second name of the session's file, not a file of its
  // own: a name needs no new inode, and making inodes is most of what a
  // small upload costs the disk. Only its presence counts.
  const bool marked = ::link(data_path(id).c_str(), marker_path(id, n).c_str()) == 0 || errno == EEXIST;
  return marked ? Written::Ok : Written::Failed;
}

void UploadFiles::queue_hashing(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    to_hash_.push_back(entry);
  }
  wake_.notify_one();
}

void UploadFiles::work() {
  for (;;) {
    std::shared_ptr<Entry> next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !to_hash_.empty(); });
      if (stopping_) return;
      next = std::move(to_hash_.front());
      to_hash_.pop_front();
    }
    hash_prefix(*next);
  }
}

// Folds the parts that follow the hashed prefix without a gap, reading them
// back from the file (from the page cache, as a rule).
void UploadFiles::hash_prefix(Entry& e) {
  std::unique_lock<std::mutex> lock(e.mu);
  e.queued = false;
  while (!e.gone && !e.held && e.sha && e.hashed < e.layout.parts &&
         e.parts[static_cast<size_t>(e.hashed)] == Entry::Part::Written) {
    const int64_t n = e.hashed;
    const uint64_t generation = e.generation;
    std::unique_ptr<Sha256> sha = std::move(e.sha);
    e.folding = n;
    lock.unlock();
    const int64_t length = e.part_size(n);
    int64_t got = -1;
    {
      Fd data(::open(data_path(e.id).c_str(), O_RDONLY | O_CLOEXEC));
      if (data.ok()) got = hash_range(data.get(), n * e.layout.part_bytes, length, *sha, fold_buffer_);
      // The part before this one is hashed as well: once the disk has it, its
      // pages leave the cache, and a large upload reuses a few parts' worth
      // of memory instead of growing the cache by its whole size.
      if (data.ok() && n > 0) drop_written(data.get(), (n - 1) * e.layout.part_bytes, e.layout.part_bytes);
    }
    lock.lock();
    e.folding = -1;
    e.changed.notify_all();
    if (generation != e.generation) continue;  // restarted meanwhile; its new hash is in place
    e.sha = std::move(sha);
    if (got != length) {
      // Left to the completion's read pass.
      e.restart_hash();
      break;
    }
    ++e.hashed;
  }
}

std::unique_ptr<UploadFiles::Completion> UploadFiles::complete(const std::string& id, const PartLayout& layout) {
  auto e = entry(id, layout);
  std::unique_lock<std::mutex> lock(e->mu);
  e->changed.wait(lock, [&] { return e->gone || (!e->held && e->writers == 0 && e->folding < 0); });
  if (e->gone) return nullptr;
  e->held = true;
  return std::make_unique<Completion>(*this, std::move(e));
}

void UploadFiles::discard(const std::string& id, int64_t parts) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = entries_.find(id);
    if (found != entries_.end()) {
      e = std::move(found->second);
      entries_.erase(found);
    }
  }
  bool published = false;
  if (e) {
    std::unique_lock<std::mutex> lock(e->mu);
    e->changed.wait(lock, [&] { return !e->held && e->writers == 0 && e->folding < 0; });
    e->gone = true;
    published = e->published;
    lock.unlock();
    e->changed.notify_all();
  }
  // A published session's names went with its publishing, and no part can
  // have been written since: a writer asks whether the session is still open.
  if (!published) remove_files(id, parts);
}

UploadFiles::Completion::Completion(UploadFiles& files, std::shared_ptr<Entry> entry)
    : files_(files), entry_(std::move(entry)) {}

UploadFiles::Completion::~Completion() {
  {
    std::lock_guard<std::mutex> lock(entry_->mu);
    entry_->held = false;
    // The hash was finished (or left half-fed) by content().
    entry_->restart_hash();
  }
  entry_->changed.notify_all();
}

std::optional<UploadFiles::Content> UploadFiles::Completion::content() {
  // Held: no writer and no worker touches the entry's parts or hash now.
  Entry& e = *entry_;
  for (int64_t n = 0; n < e.layout.parts; ++n)
    if (!is_file(files_.marker_path(e.id, n))) return std::nullopt;
  Fd data(::open(files_.data_path(e.id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct stat info {};
  if (!data.ok() || ::fstat(data.get(), &info) != 0) return std::nullopt;
  std::unique_ptr<Sha256> sha;
  int64_t start = 0;
  {
    std::lock_guard<std::mutex> lock(e.mu);
    sha = std::move(e.sha);
    start = std::min<int64_t>(e.hashed * e.layout.part_bytes, info.st_size);
  }
  if (!sha) return std::nullopt;
  // Sized to what is left: a fresh megabyte costs page faults for every
  // page of it, which for a small file is most of its completion.
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(info.st_size - start, 1, static_cast<int64_t>(kReadBuffer))));
  const int64_t rest = hash_range(data.get(), start, -1, *sha, buffer);
  if (rest < 0 || start + rest != info.st_size || ::fsync(data.get()) != 0) return std::nullopt;
  return Content{info.st_size, sha->hex()};
}

bool UploadFiles::Completion::publish(const fs::path& target) {
  Entry& e = *entry_;
  // The session's file takes the content's name; an existing file of that
  // name holds the same bytes (equal digests), so replacing it changes nothing.
  if (::rename(files_.data_path(e.id).c_str(), target.c_str()) != 0) return false;
  for (int64_t n = 0; n < e.layout.parts; ++n) ::unlink(files_.marker_path(e.id, n).c_str());
  std::lock_guard<std::mutex> lock(e.mu);
  std::fill(e.parts.begin(), e.parts.end(), Entry::Part::Unknown);
  e.published = true;
  return true;
}

}  // namespace korvel::server

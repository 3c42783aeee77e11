// The content of open upload sessions on the disk. A session has one file,
// uploads/<id>.data, that every part is written into at its own offset, and
// a marker uploads/<id>.<n> (a second name of that file) for each part
// written whole: the markers are what a restarted server knows of a
// session's parts.
//
// A worker thread hashes each session's contiguous prefix of written parts
// while later parts arrive, so a completion in order hashes little more than
// the last part; after a restart, or when a part already hashed is sent
// again, the completion hashes the rest of the file in one read pass. Behind
// the hashing, the worker waits for the disk to have the part before and lets
// its pages leave the page cache. The content is flushed at completion, once,
// and then takes its place in the content store by a rename, without a copy.
//
// Thread-safe. Writes of one part never overlap (a part sent again replaces
// the earlier bytes whole), and a session that is being completed or has
// been discarded takes no parts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel::server {

// How a session's content is cut into parts.
struct PartLayout {
  int64_t parts = 0;
  int64_t part_bytes = 0;
  int64_t size = 0;
};

class UploadFiles {
 public:
  // `dir` exists; the worker starts at once.
  explicit UploadFiles(std::filesystem::path dir);
  // Stops the worker; parts it had not hashed are hashed at completion.
  ~UploadFiles();
  UploadFiles(const UploadFiles&) = delete;
  UploadFiles& operator=(const UploadFiles&) = delete;

  // Takes the pieces of a part in order; false when one was refused.
  using PieceSink = std::function<bool(std::string_view piece)>;
  // Hands every piece of a part's bytes to the sink; false when they did not
  // arrive whole or the sink refused one.
  using PartSource = std::function<bool(const PieceSink& sink)>;

  enum class Written { Ok, Gone, Short, Failed };
  // Writes part `n` of session `id`, read from `source` straight into the
  // session's file. `still_open` is asked once no other write of this part
  // is under way, and answers whether the session still exists; false
  // answers Gone with nothing read. Short: the bytes did not arrive whole, or
  // not exactly as many as `layout` gives the part. Failed: the disk refused
  // them. Either way the part then counts as missing.
  Written write_part(const std::string& id, const PartLayout& layout, int64_t n, const PartSource& source,
                     const std::function<bool()>& still_open);

  // The whole content of a session, once every part is written.
  struct Content {
    int64_t size = 0;
    std::string sha256;
  };

  struct Entry;
  // A session held for its completion: parts sent meanwhile wait for the
  // end of it, and find the session gone if it completed.
  class Completion {
   public:
    Completion(UploadFiles& files, std::shared_ptr<Entry> entry);
    // Lets parts in again; after a `publish`, the session has none left.
    ~Completion();
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // Size and SHA-256 of the content, which is then on the disk; nullopt
    // when a part is missing or the file cannot be read or flushed.
    std::optional<Content> content();
    // Gives the content the name `target` (a file of that name is kept: it is
    // the same content) and removes the session's files. False when neither
    // could be done; the session's files are then left as they were.
    bool publish(const std::filesystem::path& target);

   private:
    UploadFiles& files_;
    std::shared_ptr<Entry> entry_;
  };

  // Holds session `id` for completion, after any part being written; null
  // when it was discarded meanwhile.
  std::unique_ptr<Completion> complete(const std::string& id, const PartLayout& layout);

  // Removes a session's files for good (completed, cancelled or stale), once
  // the parts being written and a completion under way are over.
  void discard(const std::string& id, int64_t parts);

 private:
  std::shared_ptr<Entry> entry(const std::string& id, const PartLayout& layout);
  void forget(const std::string& id, const std::shared_ptr<Entry>& entry);
  Written write_whole_part(const std::string& id, const PartLayout& layout, int64_t n, const PartSource& source,
                           std::mutex& file_writes) const;
  void remove_files(const std::string& id, int64_t parts) const;
  std::filesystem::path data_path(const std::string& id) const;
  std::filesystem::path marker_path(const std::string& id, int64_t n) const;
  void queue_hashing(const std::shared_ptr<Entry>& entry);
  void hash_prefix(Entry& entry);
  void work();

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  std::deque<std::shared_ptr<Entry>> to_hash_;             // guarded by mu_
  bool stopping_ = false;                                  // guarded by mu_
  std::vector<char> fold_buffer_;                          // the worker's alone
  std::condition_variable wake_;
  std::thread worker_;
};

}  // namespace korvel::server

// Upload sessions of one small part, kept in memory.
//
// A small file costs the server three requests, and each used to be a write
// transaction of its own: the session, its part, its completion. Kept here,
// the session and its part cost no database write at all, and only the
// completion records anything. The price is that these sessions do not
// outlive a restart: their part and completion requests are then answered
// "not found", as for any session the server has let go, and the sender
// uploads the file again (a client never resumes a session).
//
// Bounded: at most `capacity` sessions, each with a part of at most the
// small-content limit (64 KiB); past that, new sessions are kept in the
// database. The server keeps kSmallSessionsKept: 64 MiB of parts at most.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::server {

inline constexpr size_t kSmallSessionsKept = 1024;

// What an upload session was created with.
struct UploadSession {
  std::string id;
  int64_t user_id = 0;
  std::optional<int64_t> parent_id;
  std::string name;
  int64_t size = 0;
  std::string sha256;  // empty: not announced
  std::optional<int64_t> base_version_id;
  bool if_absent = false;
  int64_t part_bytes = 0;
  int64_t parts = 0;
  int64_t touched_at = 0;
};

class SmallUploads {
 public:
  explicit SmallUploads(size_t capacity) : capacity_(capacity) {}

  // Keeps a new session; false when `capacity` sessions are kept already.
  bool add(UploadSession session);

  // The session `id` of `user_id`, when it is kept here.
  std::optional<UploadSession> find(int64_t user_id, std::string_view id);

  // Keeps `bytes` as the part of session `id` of `user_id` (replacing one
  // sent before) and marks the session as in use at `now`; false when it is
  // no longer kept (completed, cancelled or expired while the bytes arrived).
  bool put_part(int64_t user_id, std::string_view id, std::string bytes, int64_t now);

  // A session and its part (when one was sent).
  struct Kept {
    UploadSession session;
    std::optional<std::string> part;
  };
  // Takes a session out for completion: nothing else can put a part into it
  // or complete it meanwhile.
  std::optional<Kept> take(int64_t user_id, std::string_view id);
  // Keeps again a session taken whose completion failed.
  void give_back(Kept taken);

  // Forgets session `id` of `user_id`; false when it was not kept here.
  bool remove(int64_t user_id, std::string_view id);

  // Forgets every session untouched since before `cutoff`.
  void expire(int64_t cutoff);

 private:
  using Map = std::unordered_map<std::string, Kept>;
  Map::iterator owned(int64_t user_id, std::string_view id);

  const size_t capacity_;
  std::mutex mu_;
  Map kept_;
};

}  // namespace korvel::server

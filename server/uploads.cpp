// Upload sessions and downloads.
//
// A session's parts are written straight into one file of the session (see
// upload_files.h); completion checks that every part is there, the size and
// the announced SHA-256, flushes the content to the disk once and gives it
// its name in the content store blobs/<first two digits>/<sha256> without a
// copy. Contents are never changed in place, so a download streams a file
// that no later upload can alter.
//
// A small content (one part of at most kSmallContent bytes) lives in the
// database instead, in small_contents, written in the transaction that
// records the version: a file and a flush of its own would cost several
// times what the bytes do, and content and version then reach the disk
// together. Its session and part are kept in memory until the completion
// (see small_uploads.h), or, while that is full, in the uploads and
// small_parts tables. Completions of sessions kept in memory that arrive
// together are recorded in one transaction (see group_commit.h).
//
// A session created without "sha256" (the Safe's encrypted uploads) skips the
// digest check; one without "base_version_id" and "if_absent" replaces the
// current content of a file of that name, or creates the file.
#include <algorithm>

#include "crypto.h"
#include "folder_flush.h"
#include "nodes.h"
#include "service.h"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kLargestFile = int64_t{1} << 40;
constexpr int64_t kSmallContent = 64 * 1024;

using Session = UploadSession;

// Decided by the layout alone, so every request of a session agrees.
bool is_small(const Session& session) { return session.parts <= 1 && session.size <= kSmallContent; }

bool is_sha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_session_id(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<Session> load_session(Tx& tx, const Caller& caller, std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  auto row = tx.prepare(
      "SELECT id, parent_id, name, size, coalesce(sha256, ''), base_version_id, if_absent, part_bytes, parts, "
      "touched_at FROM uploads WHERE id = ?1 AND user_id = ?2");
  row.bind(1, id).bind(2, caller.user_id);
  if (!row.step()) return std::nullopt;
  return Session{row.text(0), caller.user_id, row.opt_i64(1), row.text(2), row.i64(3), row.text(4),
                 row.opt_i64(5), row.i64(6) != 0, row.i64(7), row.i64(8), row.i64(9)};
}

// Where a session's upload goes: the place, and the existing file it would
// replace (none: a new file), after the checks that creation and completion
// both make.
struct Destination {
  Place place;
  std::optional<Node> target;
};

Outcome<Destination> destination(Tx& tx, const Caller& caller, const Session& session) {
  auto place = writable_place(tx, caller, session.parent_id);
  if (!place) return fail(place.error());
  auto existing = child_named(tx, *place, session.name);
  if (existing && existing->kind != "file") return fail(conflict("Здесь уже есть папка с таким именем"));
  if (existing && session.if_absent) return fail(conflict("Здесь уже есть файл с таким именем"));
  if (session.base_version_id && (!existing || existing->version_id != session.base_version_id))
    return fail(conflict("Файл на сервере изменился"));
  return Destination{std::move(*place), std::move(existing)};
}

PartLayout layout_of(const Session& session) { return {session.parts, session.part_bytes, session.size}; }

void forget_session(Tx& tx, std::string_view id) {
  tx.prepare("DELETE FROM uploads WHERE id = ?1").bind(1, id).run();
  tx.prepare("DELETE FROM small_parts WHERE upload_id = ?1").bind(1, id).run();
}

// Gives the file `target` (or a new one in `place`) the version of content
// `sha256` sent by `caller`'s device, as the session asked; answers the UploadDone.
Json record_version(Tx& tx, const Caller& caller, const Session& session, const Place& place,
                    const std::optional<Node>& target, const std::string& sha256, int64_t size) {
  std::string updated_at = now_text();
  int64_t node_id;
  if (target) {
    node_id = target->id;
  } else {
    auto insert = tx.prepare(
        "INSERT INTO nodes (tree, parent_id, kind, name, size, seq, updated_at) VALUES (?1, ?2, 'file', ?3, 0, 0, ?4)");
    insert.bind(1, place.tree).bind(2, place.parent_id).bind(3, session.name).bind(4, updated_at);
    insert.run();
    node_id = tx.last_insert_id();
  }
  auto version = tx.prepare("INSERT INTO versions (node_id, size, sha256, created_at) VALUES (?1, ?2, ?3, ?4)");
  version.bind(1, node_id).bind(2, size).bind(3, sha256).bind(4, updated_at);
  version.run();
  int64_t version_id = tx.last_insert_id();
  tx.prepare("INSERT INTO version_devices (version_id, device_id) VALUES (?1, ?2)")
      .bind(1, version_id)
      .bind(2, caller.device_id)
      .run();
  auto update = tx.prepare(
      "UPDATE nodes SET version_id = ?2, sha256 = ?3, size = ?4, seq = ?5, updated_at = ?6 WHERE id = ?1");
  update.bind(1, node_id).bind(2, version_id).bind(3, sha256).bind(4, size).bind(5, next_seq(tx, place.tree)).bind(6, updated_at);
  update.run();
  return Json{{"version_id", version_id}, {"node", {{"id", node_id}}}};
}

// The part of a small session, read whole: it is at most kSmallContent
// bytes. Nothing when the body is not `expected` bytes long.
std::optional<std::string> read_small_part(const UploadFiles::PartSource& source, int64_t expected) {
  std::string bytes;
  const bool whole = source([&](std::string_view piece) {
    if (static_cast<int64_t>(bytes.size() + piece.size()) > expected) return false;
    bytes.append(piece);
    return true;
  });
  if (!whole || static_cast<int64_t>(bytes.size()) != expected) return std::nullopt;
  return bytes;
}

// The part of a small session kept in the database until the completion;
// sent again, it replaces the earlier. With `touched_at` the session is also
// marked as in use at that time.
Outcome<Json> put_small_part(Db& db, const Caller& caller, const Session& session, const std::string& bytes,
                             std::optional<int64_t> touched_at) {
  auto tx = db.write();
  // Completed or cancelled while the bytes arrived.
  if (!load_session(tx, caller, session.id)) return fail(not_found("Загрузка не найдена"));
  tx.prepare("INSERT OR REPLACE INTO small_parts (upload_id, bytes) VALUES (?1, ?2)")
      .bind(1, session.id)
      .bind_blob(2, bytes)
      .run();
  if (touched_at) tx.prepare("UPDATE uploads SET touched_at = ?2 WHERE id = ?1").bind(1, session.id).bind(2, *touched_at).run();
  tx.commit();
  return Json::object();
}

// Completes a small session whose part (when it has one) is `part`, in
// `tx`: the checks of any completion, then the content and its version. The
// caller forgets the session and commits.
Outcome<Json> complete_small(Tx& tx, const Caller& caller, const Session& session,
                             const std::optional<std::string>& part) {
  auto to = destination(tx, caller, session);
  if (!to) return fail(to.error());
  if (session.parts > 0 && !part) return fail(conflict("Загружены не все части файла"));
  // Never a null pointer: SQLite would store an empty content as NULL.
  const std::string_view bytes = part ? std::string_view(*part) : std::string_view("");
  const auto size = static_cast<int64_t>(bytes.size());
  if (size != session.size) return fail(conflict("Размер файла не совпадает с заявленным"));
  const std::string sha256 = sha256_hex(bytes);
  if (!session.sha256.empty() && sha256 != session.sha256)
    return fail(Problem{422, "Содержимое файла не совпадает с его контрольной суммой"});
  tx.prepare("INSERT OR IGNORE INTO small_contents (sha256, bytes) VALUES (?1, ?2)")
      .bind(1, sha256)
      .bind_blob(2, bytes)
      .run();
  return record_version(tx, caller, session, to->place, to->target, sha256, size);
}

// Completes a small session kept in the database and commits `tx`.
Outcome<Json> complete_small_in_db(Tx& tx, const Caller& caller, const Session& session) {
  std::optional<std::string> part;
  auto row = tx.prepare("SELECT bytes FROM small_parts WHERE upload_id = ?1");
  row.bind(1, session.id);
  if (row.step()) part = row.blob(0);
  auto done = complete_small(tx, caller, session, part);
  if (!done) return done;
  forget_session(tx, session.id);
  tx.commit();
  return done;
}

}  // namespace

fs::path Service::blob_path(std::string_view sha256) const {
  return options_.data / "blobs" / std::string(sha256.substr(0, 2)) / std::string(sha256);
}

Outcome<Json> Service::create_upload(const Caller& caller, std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  auto name = get_string(*request, "name");
  if (!name) return fail(name.error());
  auto size = get_integer(*request, "size");
  if (!size) return fail(size.error());
  auto parent_id = get_optional_integer(*request, "parent_id");
  if (!parent_id) return fail(parent_id.error());
  auto sha256 = get_optional_string(*request, "sha256");
  if (!sha256) return fail(sha256.error());
  auto base_version_id = get_optional_integer(*request, "base_version_id");
  if (!base_version_id) return fail(base_version_id.error());
  auto if_absent = get_flag(*request, "if_absent");
  if (!if_absent) return fail(if_absent.error());
  auto valid = check_name(*name);
  if (!valid) return fail(valid.error());
  if (*size < 0) return fail(bad_request("Размер файла не может быть отрицательным"));
  if (*size > kLargestFile) return fail(Problem{413, "Файл слишком большой"});
  if (*sha256 && !is_sha256(**sha256))
    return fail(bad_request("Контрольная сумма должна состоять из 64 шестнадцатеричных цифр"));

  const int64_t part_bytes = options_.part_bytes;
  const int64_t parts = (*size + part_bytes - 1) / part_bytes;
  Session session{random_hex(16), caller.user_id, *parent_id, *name, *size, sha256->value_or(""),
                  *base_version_id, *if_absent, part_bytes, parts, now_seconds()};
  const Json answer{{"id", session.id}, {"parts", parts}, {"part_bytes", part_bytes}};
  // A conflict known already is answered now rather than at the completion.
  if (is_small(session)) {
    auto tx = db_.read();
    if (auto to = destination(tx, caller, session); !to) return fail(to.error());
    if (small_uploads_.add(session)) return answer;
  }

  auto tx = db_.write();
  if (auto to = destination(tx, caller, session); !to) return fail(to.error());
  auto insert = tx.prepare(
      "INSERT INTO uploads (id, user_id, parent_id, name, size, sha256, base_version_id, if_absent, part_bytes, "
      "parts, touched_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  insert.bind(1, session.id).bind(2, caller.user_id).bind(3, session.parent_id).bind(4, session.name);
  insert.bind(5, session.size);
  if (*sha256)
    insert.bind(6, session.sha256);
  else
    insert.bind_null(6);
  insert.bind(7, session.base_version_id).bind(8, int64_t{session.if_absent}).bind(9, part_bytes).bind(10, parts);
  insert.bind(11, session.touched_at).run();
  tx.commit();
  return answer;
}

Outcome<Json> Service::put_part(const Caller& caller, std::string_view id, std::string_view n, const PartBody& body) {
  auto index = parse_id(n);
  if (!is_session_id(id)) return fail(not_found("Загрузка не найдена"));
  std::optional<Session> session = small_uploads_.find(caller.user_id, id);
  const bool in_memory = session.has_value();
  if (!in_memory) {
    auto tx = db_.read();
    session = load_session(tx, caller, id);
  }
  if (!session) return fail(not_found("Загрузка не найдена"));
  if (!index || *index < 0 || *index >= session->parts) return fail(bad_request("Неверный номер части"));
  const int64_t expected =
      *index == session->parts - 1 ? session->size - *index * session->part_bytes : session->part_bytes;
  const Problem wrong_size = bad_request("Неверный размер части: нужно " + std::to_string(expected) + " байт");
  if (body.length && *body.length != expected) return fail(wrong_size);
  // A session in use is kept from the clean-up of stale ones; marking it once
  // a minute (or a quarter of a shorter lifetime) is enough, and spares a
  // write per part.
  auto touch_due = [&](int64_t now) {
    return now - session->touched_at >= std::min<int64_t>(60, options_.upload_ttl_seconds / 4);
  };
  if (is_small(*session)) {
    auto bytes = read_small_part(body.source, expected);
    if (!bytes) return fail(wrong_size);
    const int64_t now = now_seconds();
    if (in_memory) {
      if (!small_uploads_.put_part(caller.user_id, id, std::move(*bytes), now))
        return fail(not_found("Загрузка не найдена"));
      return Json::object();
    }
    return put_small_part(db_, caller, *session, *bytes, touch_due(now) ? std::optional<int64_t>(now) : std::nullopt);
  }
  // The bytes go into the session's file outside the database's lock, as
  // they arrive; the session is looked up again once the part is claimed, so
  // one cancelled or completed meanwhile never gets bytes after its files
  // were removed.
  auto still_open = [&] {
    auto tx = db_.read();
    return load_session(tx, caller, id).has_value();
  };
  switch (upload_files_.write_part(session->id, layout_of(*session), *index, body.source, still_open)) {
    case UploadFiles::Written::Ok:
      break;
    case UploadFiles::Written::Gone:
      return fail(not_found("Загрузка не найдена"));
    case UploadFiles::Written::Short:
      return fail(wrong_size);
    case UploadFiles::Written::Failed:
      return fail(Problem{500, "Не удалось сохранить часть файла"});
  }
  const int64_t now = now_seconds();
  if (touch_due(now)) {
    auto tx = db_.write();
    tx.prepare("UPDATE uploads SET touched_at = ?2 WHERE id = ?1").bind(1, session->id).bind(2, now).run();
    tx.commit();
  }
  return Json::object();
}

Outcome<Json> Service::complete_upload(const Caller& caller, std::string_view id) {
  if (auto taken = small_uploads_.take(caller.user_id, id)) {
    // Answered only once the commit that holds the version is done.
    Outcome<Json> done = fail(Problem{500, "Не удалось сохранить файл"});
    try {
      small_commits_.run([&](Tx& tx) {
        done = complete_small(tx, caller, taken->session, taken->part);
        return done.ok();
      });
    } catch (...) {
      // Nothing recorded: the session stays open for another completion.
      small_uploads_.give_back(std::move(*taken));
      throw;
    }
    // Still open, as a session of the database would be after a refusal.
    if (!done) small_uploads_.give_back(std::move(*taken));
    return done;
  }
  std::optional<Session> session;
  {
    // A small session completes inside this transaction; for any other, a
    // conflict known already is answered before any work on the content.
    auto tx = db_.write();
    session = load_session(tx, caller, id);
    if (!session) return fail(not_found("Загрузка не найдена"));
    if (is_small(*session)) return complete_small_in_db(tx, caller, *session);
    if (auto to = destination(tx, caller, *session); !to) return fail(to.error());
  }
  auto completion = upload_files_.complete(session->id, layout_of(*session));
  if (!completion) return fail(not_found("Загрузка не найдена"));
  auto content = completion->content();
  if (!content) return fail(conflict("Загружены не все части файла"));
  if (content->size != session->size) return fail(conflict("Размер файла не совпадает с заявленным"));
  // Not a conflict: the sender's file changed while its parts were read.
  if (!session->sha256.empty() && content->sha256 != session->sha256)
    return fail(Problem{422, "Содержимое файла не совпадает с его контрольной суммой"});
  const std::string& sha256 = content->sha256;
  const int64_t size = content->size;
  fs::path blob = blob_path(sha256);
  std::error_code error;
  const bool folder_created = fs::create_directories(blob.parent_path(), error);
  // Equal digests mean equal content, so an existing blob is simply kept.
  // From here on the session's parts are spent, whatever the answer. The
  // blob's name is on the disk before the version that points at it is.
  if (error || !completion->publish(blob) ||
      !flush_new_name(blob.parent_path(), folder_created, options_.folder_flush))
    return fail(Problem{500, "Не удалось сохранить файл"});

  // The transaction ends before the session's files go: a part waiting for
  // the completion to let go needs the database to learn the session is gone.
  auto recorded = [&]() -> Outcome<Json> {
    auto tx = db_.write();
    if (!load_session(tx, caller, session->id)) return fail(not_found("Загрузка не найдена"));
    auto to = destination(tx, caller, *session);
    if (!to) return fail(to.error());
    Json done = record_version(tx, caller, *session, to->place, to->target, sha256, size);
    forget_session(tx, session->id);
    tx.commit();
    return done;
  }();
  completion.reset();
  if (recorded) upload_files_.discard(session->id, session->parts);
  return recorded;
}

Outcome<Json> Service::delete_upload(const Caller& caller, std::string_view id) {
  if (small_uploads_.remove(caller.user_id, id)) return Json::object();
  std::optional<Session> session;
  {
    auto tx = db_.write();
    session = load_session(tx, caller, id);
    if (!session) return fail(not_found("Загрузка не найдена"));
    forget_session(tx, session->id);
    tx.commit();
  }
  // Outside the transaction, as at completion.
  upload_files_.discard(session->id, session->parts);
  return Json::object();
}

void Service::clean_uploads() {
  const int64_t cutoff = now_seconds() - options_.upload_ttl_seconds;
  small_uploads_.expire(cutoff);
  std::vector<std::pair<std::string, int64_t>> stale;
  {
    auto tx = db_.write();
    auto row = tx.prepare("SELECT id, parts FROM uploads WHERE touched_at < ?1");
    row.bind(1, cutoff);
    while (row.step()) stale.emplace_back(row.text(0), row.i64(1));
    for (const auto& [id, parts] : stale) forget_session(tx, id);
    tx.commit();
  }
  for (const auto& [id, parts] : stale) upload_files_.discard(id, parts);
}

Outcome<FileBody> Service::download(const Caller& caller, std::string_view id, std::optional<std::string_view> version) {
  auto node_id = parse_id(id);
  if (!node_id) return fail(not_found("Файл не найден"));
  std::optional<int64_t> version_id;
  if (version) {
    version_id = parse_id(*version);
    if (!version_id) return fail(not_found("Версия не найдена"));
  }
  auto tx = db_.read();
  auto node = readable_node(tx, caller, *node_id);
  if (!node) return fail(not_found("Файл не найден"));
  if (node->kind != "file" || !node->version_id) return fail(bad_request("Это не файл"));
  auto row = tx.prepare("SELECT size, sha256 FROM versions WHERE id = ?1 AND node_id = ?2");
  row.bind(1, version_id.value_or(*node->version_id)).bind(2, node->id);
  if (!row.step()) return fail(not_found("Версия не найдена"));
  const int64_t size = row.i64(0);
  const std::string sha256 = row.text(1);
  auto small = tx.prepare("SELECT bytes FROM small_contents WHERE sha256 = ?1");
  small.bind(1, sha256);
  if (small.step()) return FileBody{{}, size, small.blob(0)};
  return FileBody{blob_path(sha256), size, std::nullopt};
}

}  // namespace korvel::server

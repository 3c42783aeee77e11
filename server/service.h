// The drive server's request logic, free of any HTTP library: each endpoint
// takes the caller, the path's ids and the raw body, and answers a JSON value
// (status 200) or a `Problem`. routes.cpp maps HTTP requests onto it.
//
// Thread-safe: request threads call it concurrently; all state lives in
// SQLite (see db.h) and in content files under the data folder, except the
// sessions of small uploads under way (see small_uploads.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "folder_flush.h"
#include "group_commit.h"
#include "problem.h"
#include "small_uploads.h"
#include "upload_files.h"

namespace korvel::server {

struct Options {
  std::filesystem::path data;
  int64_t part_bytes = 8 << 20;
  int page_size = 500;
  int pbkdf2_iterations = 100000;
  int64_t upload_ttl_seconds = 24 * 3600;
  int64_t confirmation_ttl_seconds = 600;
  // Published releases, served under /downloads/; empty serves none.
  std::filesystem::path releases;
  // How a folder of the content store is flushed after a name is given in
  // it; tests watch it.
  FolderFlush folder_flush = flush_folder;
};

// The signed-in device a request comes from.
struct Caller {
  int64_t user_id = 0;
  int64_t device_id = 0;
};

// A stored file content to stream back: the file at `path`, or `bytes`
// when the content is small enough to be kept in the database.
struct FileBody {
  std::filesystem::path path;
  int64_t size = 0;
  std::optional<std::string> bytes;
};

// An injected fault that a request must suffer (see the admin commands).
struct Fault {
  enum class Action { Fail, Drop, Pass, Slow } action = Action::Fail;
  int status = 500;  // Fail: the status to answer; Slow: the pause in milliseconds
};

class Service {
 public:
  explicit Service(Options options);

  const Options& options() const { return options_; }

  // Takes one use of the first fault rule whose prefix `path` matches.
  std::optional<Fault> take_fault(std::string_view path);

  // What a request that needs a device token looks at before its handler,
  // in one read transaction: the fault it must suffer (taken as take_fault
  // does), and otherwise the caller its "Bearer <token>" names (any failure
  // is a 401).
  struct FirstLook {
    std::optional<Fault> fault;
    Outcome<Caller> caller;
  };
  FirstLook first_look(std::string_view path, std::string_view authorization);

  Outcome<Json> login(std::string_view body);
  // Checks a sign-in's `email`, `password` and `totp` as login does (a backup
  // code is used up), without making a device; the same refusals.
  struct SignedIn {
    int64_t user_id = 0;
    Json user;  // login's `user` object
  };
  Outcome<SignedIn> check_sign_in(const Json& request);
  // The caller's account as login's `user` object, for the web pages.
  Outcome<Json> account(const Caller& caller);
  // The last deletion code "mailed" to the caller; for the demo web pages.
  Outcome<std::string> last_mail_code(const Caller& caller);
  // The top of the caller's drive for the web pages, as a folder listing's
  // `items`, and the company's top folders with the caller's access
  // (`company` null for no membership).
  Outcome<Json> web_top(const Caller& caller);
  // A file's versions, newest first: `id`, `size`, `created_at`, `current`.
  Outcome<Json> versions(const Caller& caller, std::string_view id);
  // Makes an earlier version current again as a new version with its
  // content (history stays as it was); answers as an upload's completion.
  Outcome<Json> restore_version(const Caller& caller, std::string_view id, std::string_view version);
  // Everything live in a folder, the folder itself first and each folder
  // before what it holds: paths start with the folder's name, "/" between.
  struct TreeEntry {
    std::string path;
    int64_t id = 0;
    bool folder = false;
  };
  Outcome<std::vector<TreeEntry>> folder_tree(const Caller& caller, std::string_view id);
  // Switches the Safe on with key material made in the browser (the members
  // GET /vault answers, `root_id` left out: the top-level folder «Сейф»
  // becomes the root); 409 when it is on already. Answers the stored record.
  Outcome<Json> switch_vault_on(const Caller& caller, std::string_view body);
  // A new phrase for the Safe: the phrase's `salt`, `iterations`, `iv` and
  // `wrapped` replace the stored ones while the stored `wrapped` is still
  // `previous` (409 otherwise); the recovery key's wrapping and the root stay.
  Outcome<Json> change_vault_phrase(const Caller& caller, std::string_view body);
  // Reads "Bearer <token>"; any failure is a 401.
  Outcome<Caller> authenticate(std::string_view authorization);
  Outcome<Json> devices(const Caller& caller);
  Outcome<Json> delete_device(const Caller& caller, std::string_view id);
  Outcome<Json> vault(const Caller& caller);

  Outcome<Json> changes(const Caller& caller, std::string_view since);
  Outcome<Json> company_changes(const Caller& caller, std::string_view since);

  Outcome<Json> create_folder(const Caller& caller, std::string_view body);
  Outcome<Json> list_folder(const Caller& caller, std::string_view id);
  Outcome<Json> patch_node(const Caller& caller, std::string_view id, std::string_view body);

  Outcome<Json> create_upload(const Caller& caller, std::string_view body);
  // A part's body as it arrives: its announced length (when the request has
  // one) and a source that hands its pieces over in order. put_part reads the
  // body only when it accepts the part.
  struct PartBody {
    std::optional<int64_t> length;
    UploadFiles::PartSource source;
  };
  Outcome<Json> put_part(const Caller& caller, std::string_view id, std::string_view n, const PartBody& body);
  Outcome<Json> complete_upload(const Caller& caller, std::string_view id);
  Outcome<Json> delete_upload(const Caller& caller, std::string_view id);
  Outcome<FileBody> download(const Caller& caller, std::string_view id, std::optional<std::string_view> version);
  // Discards upload sessions untouched for longer than the upload time-to-live.
  void clean_uploads();

  Outcome<Json> create_confirmation(const Caller& caller, std::string_view body);
  Outcome<Json> submit_factor(const Caller& caller, std::string_view id, std::string_view body);
  Outcome<Json> cancel_confirmation(const Caller& caller, std::string_view id);

 private:
  // The device named by "Bearer <token>", read in `tx`.
  Outcome<Caller> caller_of(Tx& tx, std::string_view authorization);
  std::filesystem::path blob_path(std::string_view sha256) const;

  Options options_;
  Db db_;
  // Small uploads' completions that arrive together share one commit.
  GroupCommit small_commits_{db_};
  UploadFiles upload_files_;
  SmallUploads small_uploads_;
};

// Where the server keeps its database inside the data folder.
std::filesystem::path database_path(const std::filesystem::path& data);

}  // namespace korvel::server

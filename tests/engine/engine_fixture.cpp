/*
 * Runs the engine against a live reference server for tests. SetUp starts the server, signs in one
 * user, builds an API client, and makes a fresh work folder holding the sync root and four
 * databases. The personal and company databases go into the Shared that every pass uses, while the
 * two observer databases are pulled only by the read-back helpers, so checking the server never
 * moves the engine's own mirrors or cursors. The sync helpers always pull, run a pass, then pull
 * again, and the server helpers change the server through the same client as another device would.
 */
#include "engine_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/product.h"

namespace korvel::engine::testing {

// Without HOME the system temp folder is used instead. mkdtemp rewrites the six X's in the buffer
// in place with a unique suffix and creates the folder, so `pattern` holds the real path
// afterwards; if that fails the whole test binary aborts, since no fixture can run without its
// folder.
TempFolder::TempFolder() {
  const char* home = std::getenv("HOME");
  fs::path base = home ? fs::path(home) / "engine-tests" : fs::temp_directory_path();
  fs::create_directories(base);
  std::string pattern = (base / "t-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// Every call takes an error_code, so a cleanup problem is swallowed instead of escaping the
// destructor.
TempFolder::~TempFolder() {
  std::error_code ignored;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // The iterator visits a directory before opening it, so adding owner rights here lets it still
    // descend into a folder a test made unreadable. Symlinked directories are skipped so the
    // target outside the folder keeps its rights.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// Binary mode returns the bytes unchanged; a file that cannot be opened yields an empty string
// rather than an error.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are made first and the file is truncated, so shorter new content leaves no old
// tail behind.
void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// An ASSERT here returns from SetUp at once, so no later step runs without a server, token or
// client, and gtest skips the test body.
void EngineTest::SetUp() {
  auto started = korvel::testing::TestServer::start(server_args());
  ASSERT_TRUE(started.ok()) << started.error();
  server_ = std::move(started).value();
  auto token = server_->add_user_and_sign_in(kEmail, kPassword);
  ASSERT_TRUE(token.ok()) << token.error();
  auto client = api::ApiClient::create(server_->address(), *token);
  ASSERT_TRUE(client.ok()) << client.error().text;
  client_ = *client;

  // The sync root is a subfolder of the work folder, so the databases sit beside it and never show
  // up in local_files.
  work_ = std::make_unique<TempFolder>();
  root_ = work_->path() / "sync";
  fs::create_directories(root_);
  auto personal = store::Database::open(work_->path() / "state.db");
  auto company = store::Database::open(work_->path() / "company.db");
  auto observer = store::Database::open(work_->path() / "observer.db");
  auto company_observer = store::Database::open(work_->path() / "company-observer.db");
  ASSERT_TRUE(personal.ok() && company.ok() && observer.ok() && company_observer.ok());
  observer_ = std::move(observer).value();
  company_observer_ = std::move(company_observer).value();
  shared_ = std::make_shared<Shared>(std::move(personal).value(), std::move(company).value(), client_, StatusRecord{},
                                     std::make_shared<EventHub>());
}

fs::path EngineTest::company_root() const { return root_ / product::kCompanyFolder; }

// Errors from run_pass return at once; otherwise the problems the pass collected in the context
// decide the result, so a pass that only recorded a problem still fails.
EngineResult<void> EngineTest::pass(AccessMode mode) {
  PassContext ctx(root_, shared(), personal(), *client_, mode);
  KORVEL_TRY(run_pass(ctx));
  return outcome_of(ctx.problems);
}

// Pulling first lets the pass decide on the current server state; pulling again lets the mirror
// learn the versions the pass itself uploaded before the next call.
EngineResult<void> EngineTest::sync() {
  KORVEL_TRY(pull_changes(personal(), *client_));
  KORVEL_TRY(pass());
  return pull_changes(personal(), *client_);
}

// An error or an empty optional from the first pull returns as is, before the company folder is
// created. The mode follows `editable`, and the read-only folder set goes along. An error from the
// second pull is converted with fail(); its value is dropped and the first access is returned.
EngineResult<std::optional<CompanyAccess>> EngineTest::sync_company() {
  auto access = pull_company_changes(company(), *client_);
  if (!access || !access->has_value()) return access;
  fs::create_directories(company_root());
  PassContext ctx(company_root(), shared(), company(), *client_,
                  (*access)->editable ? AccessMode::CompanyEditable : AccessMode::CompanyReadOnly, (*access)->readonly);
  ctx.display_prefix = std::string(product::kCompanyFolder) + "/";
  KORVEL_TRY(run_pass(ctx));
  KORVEL_TRY(outcome_of(ctx.problems));
  auto again = pull_company_changes(company(), *client_);
  if (!again) return fail(std::move(again).error());
  return access;
}

void EngineTest::edit(const std::string& rel, const std::string& content) {
  std::error_code ec;
  auto before = fs::last_write_time(at(rel), ec);
  write(rel, content);
  if (ec) return;
  // Five seconds on, unless that lands in the last two seconds: the pass
  // leaves a file changed within its quiet period for a later cycle, and a
  // test's edit must be seen by the next pass whatever the machine's speed.
  auto moved = before + std::chrono::seconds(5);
  const auto now = fs::file_time_type::clock::now();
  // With before = now - 4 s, moved = now + 1 s and stays. With now - 6 s, moved = now - 1 s falls
  // in the window and becomes now - 2 s. With now - 10 s, moved = now - 5 s and stays.
  if (moved <= now && moved > now - std::chrono::seconds(2)) moved = now - std::chrono::seconds(2);
  fs::last_write_time(at(rel), moved);
}

// symlink_status does not follow links, so a dangling symlink still counts as present.
bool EngineTest::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::symlink_status(at(rel), ec).type() != fs::file_type::not_found;
}

namespace {

// A missing root gives an empty map. Keys are paths relative to the root, in sorted order. Only
// the top-level ".korvel" matches, and its contents are skipped. Symlinks are left out even when
// they point to regular files, because is_regular_file follows links.
std::map<std::string, std::string> files_under(const fs::path& root, bool skip_service) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(root, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (skip_service && rel == ".korvel") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink()) files[rel] = read_file(it->path());
  }
  return files;
}

}  // namespace

std::map<std::string, std::string> EngineTest::local_files() const { return files_under(root_, true); }

// Reads the desktop trash's files folder under XDG_DATA_HOME. If the variable is unset, a failure
// is recorded and an empty map is returned.
std::map<std::string, std::string> EngineTest::trash_files() const {
  const char* data = std::getenv("XDG_DATA_HOME");
  EXPECT_NE(data, nullptr);
  return data ? files_under(fs::path(data) / "Trash" / "files", false) : std::map<std::string, std::string>{};
}

// Creates each segment under the one before, starting at the top level: for "a/b", "a" is created
// with no parent and "b" under a's id, and b's id is returned. An empty path or a failed create
// returns -1.
int64_t EngineTest::server_folder(const std::string& rel) {
  std::optional<int64_t> parent;
  std::stringstream parts(rel);
  std::string name;
  while (std::getline(parts, name, '/')) {
    auto made = client_->create_folder(name, parent);
    EXPECT_TRUE(made.ok()) << made.error().display_text();
    if (!made) return -1;
    parent = made->id;
  }
  return parent.value_or(-1);
}

namespace {

// "a/b/c.txt" splits into {"a/b", "c.txt"}; "c.txt" splits into {"", "c.txt"}.
std::pair<std::string, std::string> split_last(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

api::UploadResult EngineTest::server_put(const std::string& rel, const std::string& content) {
  auto [folder, name] = split_last(rel);
  std::optional<int64_t> parent;
  if (!folder.empty()) parent = server_folder(folder);
  return put_into(parent, name, content);
}

// The upload takes a local file, so the content is written to a scratch file, and the digest is
// computed from that same file so it matches the bytes sent. The scratch folder lasts until
// return. A failed upload returns a default UploadResult.
api::UploadResult EngineTest::put_into(std::optional<int64_t> parent, const std::string& name,
                                       const std::string& content) {
  TempFolder scratch;
  write_file(scratch.path() / "content", content);
  auto digest = file_sha256(scratch.path() / "content");
  EXPECT_TRUE(digest.ok());
  api::UploadRequest request;
  request.parent_id = parent;
  request.name = name;
  request.local_file = scratch.path() / "content";
  request.sha256 = digest.ok() ? *digest : "";
  auto uploaded = client_->upload(request);
  EXPECT_TRUE(uploaded.ok()) << uploaded.error().display_text();
  return uploaded.ok() ? *uploaded : api::UploadResult{};
}

// The pull puts the node's row into the personal mirror. The digest is then cleared and the row
// saved back at the unchanged cursor, so the next pull does not resend the node and the engine
// sees a row without a digest.
api::UploadResult EngineTest::server_put_without_digest(const std::string& rel, const std::string& content) {
  api::UploadResult uploaded = server_put(rel, content);
  auto pulled = pull_changes(personal(), *client_);
  EXPECT_TRUE(pulled.ok());
  if (!remote_paths(personal()).count(rel)) {
    ADD_FAILURE() << rel << " is not in the mirror";
    return uploaded;
  }
  store::RemoteNode node = mirror_row(rel);
  node.sha256.reset();
  personal().save_remote_page({node}, personal().get_cursor());
  return uploaded;
}

void EngineTest::server_move(int64_t node_id, const std::string& new_rel) {
  auto [folder, name] = split_last(new_rel);
  std::optional<int64_t> parent;
  if (!folder.empty()) parent = server_folder(folder);
  auto moved = client_->move_node(node_id, name, parent);
  EXPECT_TRUE(moved.ok()) << moved.error().display_text();
}

// A confirmation needs both factors: the password, then the mailed code read through the admin
// command. An ASSERT failure returns only from this helper, so callers check HasFatalFailure.
void EngineTest::server_delete(const std::vector<int64_t>& node_ids) {
  auto created = client_->create_confirmation(node_ids);
  ASSERT_TRUE(created.ok()) << created.error().display_text();
  const std::string id = (*created)["id"];
  auto by_password = client_->submit_factor(id, "password", kPassword);
  ASSERT_TRUE(by_password.ok()) << by_password.error().display_text();
  auto by_mail = client_->submit_factor(id, "email", admin({"last-mail-code", kEmail}));
  ASSERT_TRUE(by_mail.ok()) << by_mail.error().display_text();
  ASSERT_EQ((*by_mail)["state"], "completed") << by_mail->dump();
}

namespace {

// The mirror row of the node at `rel` in `mirror`.
std::optional<store::RemoteNode> row_at(store::Database& mirror, const std::string& rel) {
  // The path is resolved to a node id first, then the stored row with that id is found by scanning
  // the whole tree.
  auto paths = remote_paths(mirror);
  auto it = paths.find(rel);
  if (it == paths.end()) return std::nullopt;
  for (store::RemoteNode& row : mirror.load_remote_tree()) {
    if (row.id == it->second.id) return row;
  }
  return std::nullopt;
}

// Only nodes of kind "file" are fetched. Each one downloads into the same scratch file, which is
// read back before the next download overwrites it.
std::map<std::string, std::string> files_of(store::Database& mirror, const api::ApiClient& client) {
  std::map<std::string, std::string> files;
  TempFolder scratch;
  for (const auto& [path, node] : remote_paths(mirror)) {
    if (node.kind != "file") continue;
    auto got = client.download(node.id, node.version_id, scratch.path() / "content");
    EXPECT_TRUE(got.ok()) << got.error().display_text();
    files[path] = read_file(scratch.path() / "content");
  }
  return files;
}

}  // namespace

// The observer database is pulled instead of the personal one, so the engine's mirror and cursor
// stay as the engine left them.
std::map<std::string, std::string> EngineTest::server_files() {
  auto pulled = pull_changes(*observer_, *client_);
  EXPECT_TRUE(pulled.ok()) << pulled.error().display_text();
  return files_of(*observer_, *client_);
}

std::map<std::string, std::string> EngineTest::company_server_files() {
  auto pulled = pull_company_changes(*company_observer_, *client_);
  EXPECT_TRUE(pulled.ok()) << pulled.error().display_text();
  return files_of(*company_observer_, *client_);
}

// A missing row records a failure and returns a default RemoteNode.
store::RemoteNode EngineTest::mirror_row(const std::string& rel) {
  std::optional<store::RemoteNode> row = row_at(personal(), rel);
  if (!row) ADD_FAILURE() << "no mirror row for " << rel;
  return row.value_or(store::RemoteNode{});
}

std::optional<store::RemoteNode> EngineTest::server_node(const std::string& rel) {
  auto pulled = pull_changes(*observer_, *client_);
  EXPECT_TRUE(pulled.ok()) << pulled.error().display_text();
  return row_at(*observer_, rel);
}

// The output is returned even when the status is non-zero. The message uses args[0], so args must
// not be empty.
std::string EngineTest::admin(const std::vector<std::string>& args) {
  auto out = server_->admin(args);
  EXPECT_EQ(out.status, 0) << args[0] << ": " << out.output;
  return out.output;
}

// Loads the whole entry map on each call.
std::optional<store::Entry> EngineTest::entry(const std::string& rel) {
  auto all = entries();
  auto it = all.find(rel);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::engine::testing

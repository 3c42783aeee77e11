/*
 * Checks the fault tests' invariants after a run: the computer's and the drive's trees must agree
 * outside the pending items, the device's entry records must match both, and every content the
 * Ledger still needs must survive where it is needed. Both the personal root and, when the world
 * has one, the company root are checked, with company paths shown under kCompanyPrefix and
 * read-only company parts allowed to keep what they may not send. converge drives the device until
 * it is idle with no differences and correct records. settle_and_check then resolves pending items
 * by restore or confirmed deletion, updates the Ledger to match, and checks again.
 */
#include "invariants.h"

#include <functional>
#include <sstream>

#include "platform/file_info.h"

namespace korvel::faults {

namespace {

// Matches whole path components only: "a/b/c" and "a/b" are under "a/b", but "a/bc" is not.
bool under(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

bool under_any(const std::string& path, const std::set<std::string>& folders) {
  for (const auto& folder : folders)
    if (under(path, folder)) return true;
  return false;
}

// Twelve hex characters of the digest are enough to tell contents apart in a report.
std::string describe(const Item& item) { return item.folder ? "folder" : "file " + item.digest.substr(0, 12); }

std::set<std::string> digests_in(const Tree& tree) {
  std::set<std::string> found;
  for (const auto& [path, item] : tree)
    if (!item.folder) found.insert(item.digest);
  return found;
}

// Where the two sides differ outside the pending items. Where `held`
// answers true (a read-only part of the company tree) the computer may keep
// what it may not send: files and folders only on the computer, and files
// whose content differs from the drive's.
std::vector<std::string> differences(const Tree& local, const Tree& server, const std::set<std::string>& pending,
                                     const std::function<bool(const std::string&)>& held = nullptr,
                                     const std::string& shown = "") {
  std::vector<std::string> out;
  // The drive side: pending paths and paths that synced_path rejects are skipped, and in a held
  // part two files may differ, but a file against a folder is still reported.
  for (const auto& [path, item] : server) {
    if (under_any(path, pending) || !synced_path(path)) continue;
    auto here = local.find(path);
    if (here == local.end())
      out.push_back("only on the drive: " + shown + path + " (" + describe(item) + ")");
    else if (!(here->second == item) &&
             !(held && held(path) && !item.folder && !here->second.folder))
      out.push_back("differs: " + shown + path + " is " + describe(here->second) + " here, " + describe(item) +
                    " on the drive");
  }
  // The computer side: a path under a pending item is reported because the computer should no
  // longer have it while the item waits.
  for (const auto& [path, item] : local) {
    if (!synced_path(path)) continue;
    if (!server.count(path) && !(held && held(path)))
      out.push_back("only on the computer: " + shown + path + " (" + describe(item) + ")");
    if (under_any(path, pending)) out.push_back("pending but on the computer: " + shown + path);
  }
  // A pending item must still exist on the drive, or there is nothing left to restore or delete.
  for (const auto& path : pending)
    if (!server.count(path)) out.push_back("pending but gone from the drive: " + shown + path);
  return out;
}

const std::string kCompanyPrefix = World::product_company_folder() + "/";

// The pending paths of one root: the personal ones, or the company ones
// without their prefix.
std::set<std::string> pending_of(const std::set<std::string>& pending, bool company) {
  std::set<std::string> out;
  for (const auto& path : pending) {
    const bool in_company = path.starts_with(kCompanyPrefix);
    if (in_company == company) out.insert(company ? path.substr(kCompanyPrefix.size()) : path);
  }
  return out;
}

// Every difference of both roots, given the status's pending list.
std::vector<std::string> all_differences(World& world, const Tree& local, const Tree& server, const Tree& company_local,
                                         const Tree& company_server, const std::set<std::string>& pending) {
  // The personal root has no held part; the company root is compared only when the world has one,
  // and its lines carry the prefix.
  auto out = differences(local, server, pending_of(pending, false));
  if (world.company()) {
    auto held = [&world](const std::string& path) { return !world.company_changeable(path); };
    for (auto& line : differences(company_local, company_server, pending_of(pending, true), held, kCompanyPrefix))
      out.push_back(std::move(line));
  }
  return out;
}

// Where `entries` disagree with the disk and the drive of one root.
void check_entries(const std::map<std::string, store::Entry>& entries, const Tree& local, const Tree& server,
                   const std::set<std::string>& pending, const fs::path& root, const std::string& shown,
                   const std::function<bool(const std::string&)>& held, std::vector<std::string>& problems) {
  // A missing entry must be pending and still on the drive. Any other entry needs its path on both
  // sides. Folders are compared by kind and node id; files by node and version, then by digest,
  // size and mtime against the disk.
  for (const auto& [path, entry] : entries) {
    const std::string where = "entry " + shown + path + ": ";
    auto there = server.find(path);
    if (entry.missing) {
      if (!under_any(path, pending)) problems.push_back(where + "missing but not listed as pending");
      if (there == server.end()) problems.push_back(where + "missing and gone from the drive");
      continue;
    }
    auto here = local.find(path);
    if (here == local.end() || there == server.end()) {
      problems.push_back(where + (here == local.end() ? "not on the computer" : "not on the drive"));
      continue;
    }
    if (entry.kind == "folder") {
      if (!here->second.folder || !there->second.folder || there->second.node_id != entry.node_id)
        problems.push_back(where + "folder record does not match");
      continue;
    }
    if (there->second.node_id != entry.node_id || there->second.version != entry.version_id)
      problems.push_back(where + "node or version differs from the drive");
    // A change the device may not send stays on the disk beside the record
    // of the drive's version.
    if (held && held(path) && here->second.digest != there->second.digest) continue;
    if (here->second.digest != hex_of(entry.sha256).value_or(""))
      problems.push_back(where + "digest differs from the file on the computer");
    auto info = platform::lstat_info(root / path);
    if (!info || info->size != entry.size || info->mtime != entry.mtime)
      problems.push_back(where + "size or time differs from the file on the computer");
  }
  // The other direction: every synced, non-pending item on the drive needs an entry.
  for (const auto& [path, item] : server)
    if (!entries.count(path) && !under_any(path, pending) && synced_path(path))
      problems.push_back("no entry for " + shown + path);
}

}  // namespace

// Builds a deterministic text from a header holding the origin and a serial, then an xorshift
// stream of letters. The serial makes each text, and so each digest, distinct. The loop adds one
// or two characters at a time, so the text can end one past `size`; a longer header alone exceeds
// it.
std::string Ledger::make(const std::string& origin, size_t size, uint64_t noise) {
  std::string text = origin + " #" + std::to_string(++serial_) + "\n";
  // Setting the low bit keeps the state nonzero, because xorshift started at zero stays at zero.
  uint64_t x = noise | 1;
  while (text.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text.push_back(static_cast<char>('a' + x % 26));
    if (x % 61 == 0) text.push_back('\n');
  }
  return text;
}

// Records one content by digest; a second write of the same text replaces the earlier record.
void Ledger::wrote(const std::string& text, const std::string& origin) { contents_[digest_of(text)] = {origin}; }

// A replaced content is needed nowhere. Every marker below ignores a digest it never recorded.
void Ledger::replaced(const std::string& digest) {
  auto it = contents_.find(digest);
  if (it == contents_.end()) return;
  it->second.need_local = it->second.need_drive = false;
}

// When the deletion is still to reach the drive (`on_drive`), the drive must go on holding the
// content.
void Ledger::deleted_locally(const std::string& digest, bool on_drive) {
  auto it = contents_.find(digest);
  if (it == contents_.end()) return;
  it->second.need_local = false;
  if (!on_drive) it->second.need_drive = false;
}

void Ledger::deleted_on_drive(const std::string& digest) { replaced(digest); }

// The content may go from the drive, and a copy in the trash then counts as kept on the computer.
void Ledger::deleted_on_drive_if_sent(const std::string& digest) {
  auto it = contents_.find(digest);
  if (it == contents_.end()) return;
  it->second.need_drive = false;
  it->second.trash_will_do = true;
}

void Ledger::hidden_on_drive(const std::string& digest) {
  if (auto it = contents_.find(digest); it != contents_.end()) it->second.need_local = false;
}

// Like deleted_on_drive_if_sent, and also remembers the path the content was set aside at.
void Ledger::kept_as_version(const std::string& digest, const std::string& path) {
  auto it = contents_.find(digest);
  if (it == contents_.end()) return;
  it->second.need_drive = false;
  it->second.trash_will_do = true;
  set_aside_[digest] = path;
}

// Clears every content whose origin begins with `prefix`; for example, "colleague " covers every
// colleague write.
void Ledger::replaced_by_origin(const std::string& prefix) {
  for (auto& [digest, content] : contents_)
    if (content.origin.starts_with(prefix)) content.need_local = content.need_drive = false;
}

// Needed on the computer means in the local tree, or in the trash when trash_will_do is set.
// Needed on the drive is also met by a digest in `held_here`.
std::vector<std::string> Ledger::lost(const Tree& local, const Tree& server, const Tree& trash,
                                      const std::set<std::string>& held_here) const {
  const std::set<std::string> here = digests_in(local), there = digests_in(server), trashed = digests_in(trash);
  std::vector<std::string> out;
  for (const auto& [digest, content] : contents_) {
    const std::string what = content.origin + " (" + digest.substr(0, 12) + (trashed.count(digest) ? ", in the trash)" : ")");
    const bool on_computer = here.count(digest) || (content.trash_will_do && trashed.count(digest));
    if (content.need_local && !on_computer) out.push_back("lost on the computer: " + what);
    if (content.need_drive && !there.count(digest) && !held_here.count(digest)) out.push_back("lost on the drive: " + what);
  }
  return out;
}

// A status without a "pending" array yields no pending paths.
std::set<std::string> pending_paths(const Json& status) {
  std::set<std::string> paths;
  if (status.contains("pending") && status["pending"].is_array())
    for (const auto& item : status["pending"]) paths.insert(item.value("path", ""));
  return paths;
}

// Reports in order: tree differences, lost contents, entry records, and leftover files. A failure
// to read either drive tree ends the check with that error alone.
std::vector<std::string> check_world(World& world, const Ledger& ledger, const Json& status) {
  std::vector<std::string> problems;
  auto server = world.server_tree();
  if (!server.ok()) return {server.error()};
  auto company_server = world.company_server_tree();
  if (!company_server.ok()) return {company_server.error()};
  const Tree local = world.local_tree();
  const Tree company_local = world.company_local_tree();
  const std::set<std::string> pending = pending_paths(status);

  for (auto& line : all_differences(world, local, *server, company_local, *company_server, pending))
    problems.push_back(std::move(line));

  // The drive holds both trees; a content the device may not send is kept
  // on the computer only.
  Tree drive = *server;
  std::set<std::string> held_here;
  // Company items are put under the prefix so that the Ledger sees one drive holding both trees.
  for (const auto& [path, item] : *company_server) drive[kCompanyPrefix + path] = item;
  // Files in read-only company folders cannot reach the drive, so their contents count as kept
  // when they are on the computer.
  for (const auto& [path, item] : company_local)
    if (!item.folder && !world.company_changeable(path)) held_here.insert(item.digest);
  for (auto& line : ledger.lost(local, drive, world.trash_tree(), held_here)) problems.push_back(std::move(line));

  check_entries(world.entries(), local, *server, pending_of(pending, false), world.root(), "", nullptr, problems);
  if (world.company()) {
    auto held = [&world](const std::string& path) { return !world.company_changeable(path); };
    check_entries(world.company_entries(), company_local, *company_server, pending_of(pending, true),
                  world.company_root(), kCompanyPrefix, held, problems);
  }

  for (const auto& path : world.leftovers()) problems.push_back("left behind: " + path);
  return problems;
}

// Faults are cleared first so that settling runs undisturbed. If the last cycle agrees on the
// trees but not on the records, converged stays true, and check_world reports the records.
Convergence converge(World& world, int max_cycles) {
  Convergence result;
  world.admin({"clear-faults"});
  for (int cycle = 0; cycle < max_cycles; ++cycle) {
    result.converged = false;
    // A device killed during a cycle is started again here.
    if (!world.device_running()) world.start_device();
    auto state = world.call("state");
    const std::string now = state.ok() ? state->value("state", "") : "";
    // A warning state is approved so that a mass change does not block convergence.
    if (now == "warning") (void)world.call("allow_mass_change");
    // A pause the user left on ends here, whatever the status says.
    auto end = cycle == 0 || now == "paused" ? world.resume() : world.sync_now();
    ++result.cycles;
    // Without an answer from the sync, the status comes from a fresh state call and the cycle is
    // retried.
    if (!end) {
      if (auto now = world.call("state"); now.ok()) result.status = *now;
      continue;
    }
    result.status = *end;
    if (end->value("state", "") != "idle") continue;
    auto server = world.server_tree();
    auto company_server = world.company_server_tree();
    const auto pending = pending_paths(*end);
    result.converged = server.ok() && company_server.ok() &&
                       all_differences(world, world.local_tree(), *server, world.company_local_tree(),
                                       *company_server, pending)
                           .empty();
    if (!result.converged) continue;
    // A file the device found changed within its quiet period is recorded
    // by the cycle it woke for it: the records get their cycles too, and
    // whatever they still get wrong after them is the invariants' to report.
    std::vector<std::string> unrecorded;
    check_entries(world.entries(), world.local_tree(), *server, pending_of(pending, false), world.root(), "",
                  nullptr, unrecorded);
    if (world.company()) {
      auto held = [&world](const std::string& path) { return !world.company_changeable(path); };
      check_entries(world.company_entries(), world.company_local_tree(), *company_server, pending_of(pending, true),
                    world.company_root(), kCompanyPrefix, held, unrecorded);
    }
    if (unrecorded.empty()) return result;
  }
  return result;
}

// A drive deletion needs two factors: the password, then the code mailed to the user, which the
// admin interface returns. The result is nullopt on completion, otherwise the error text.
std::optional<std::string> delete_on_drive_with_codes(World& world, const std::vector<std::string>& paths) {
  auto created = world.call("delete_remote", {{"paths", paths}});
  if (!created.ok()) return created.error();
  const std::string id = created->value("id", "");
  auto by_password = world.call("submit_factor", {{"id", id}, {"factor", "password"}, {"code", world.password()}});
  if (!by_password.ok()) return by_password.error();
  std::string code;
  if (!world.admin({"last-mail-code", world.email()}, &code)) return std::string("no mailed code");
  auto by_mail = world.call("submit_factor", {{"id", id}, {"factor", "email"}, {"code", code}});
  if (!by_mail.ok()) return by_mail.error();
  if (by_mail->value("state", "") != "completed") return "the confirmation ended " + by_mail->dump();
  return std::nullopt;
}

// Without convergence only that failure is returned, together with the server's end message if it
// has one, because the invariants mean nothing on an unsettled world.
std::vector<std::string> settle_and_check(World& world, Ledger& ledger, bool restore) {
  auto first = converge(world);
  if (!first.converged) {
    std::vector<std::string> problems{"no convergence within " + std::to_string(first.cycles) +
                                      " cycles; last status " + first.status.dump()};
    if (const std::string ended = world.server_ended(); !ended.empty()) problems.push_back(ended);
    return problems;
  }
  auto problems = check_world(world, ledger, first.status);
  const auto pending = pending_paths(first.status);
  if (!pending.empty()) {
    // What the device may not change on the drive is always brought back;
    // the rest as asked. A deletion names either own or company paths.
    std::vector<std::string> back, own, company;
    // Company paths in read-only parts are always restored, because the device may not delete
    // them. The others are restored or deleted as `restore` asks.
    for (const auto& path : pending) {
      const bool in_company = path.starts_with(kCompanyPrefix);
      if (restore || (in_company && !world.company_changeable(path.substr(kCompanyPrefix.size()))))
        back.push_back(path);
      else
        (in_company ? company : own).push_back(path);
    }
    if (!back.empty()) {
      if (auto done = world.call("restore", {{"paths", back}}); !done.ok())
        problems.push_back("restore: " + done.error());
    }
    for (bool in_company : {false, true}) {
      const auto& paths = in_company ? company : own;
      if (paths.empty()) continue;
      // Before the deletion, every drive content under the deleted paths is marked replaced, so
      // its disappearance is not reported as lost.
      const std::set<std::string> gone = pending_of(std::set<std::string>(paths.begin(), paths.end()), in_company);
      if (auto server = in_company ? world.company_server_tree() : world.server_tree(); server.ok()) {
        for (const auto& [path, item] : *server)
          if (!item.folder && under_any(path, gone)) ledger.replaced(item.digest);
      }
      if (auto failed = delete_on_drive_with_codes(world, paths)) problems.push_back("delete on the drive: " + *failed);
    }
  }
  // With nothing pending the first convergence stands, and the world is not checked again.
  auto last = pending.empty() ? first : converge(world);
  if (!last.converged) {
    problems.push_back("no convergence after the pending items were resolved; last status " + last.status.dump());
    return problems;
  }
  if (!pending.empty())
    for (auto& line : check_world(world, ledger, last.status)) problems.push_back(std::move(line));
  // The user-facing message must be the all-synced one as well as the state.
  if (last.status.value("message", "") != "Всё синхронизировано")
    problems.push_back("final status is not «Всё синхронизировано»: " + last.status.dump());
  return problems;
}

}  // namespace korvel::faults

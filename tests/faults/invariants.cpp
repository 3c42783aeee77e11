#include "invariants.h"

#include <sstream>

#include "platform/file_info.h"

namespace korvel::faults {

namespace {

bool under(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

bool under_any(const std::string& path, const std::set<std::string>& folders) {
  for (const auto& folder : folders)
    if (under(path, folder)) return true;
  return false;
}

std::string describe(const Item& item) { return item.folder ? "folder" : "file " + item.digest.substr(0, 12); }

std::set<std::string> digests_in(const Tree& tree) {
  std::set<std::string> found;
  for (const auto& [path, item] : tree)
    if (!item.folder) found.insert(item.digest);
  return found;
}

// Where the two sides differ outside the pending items.
std::vector<std::string> differences(const Tree& local, const Tree& server, const std::set<std::string>& pending) {
  std::vector<std::string> out;
  for (const auto& [path, item] : server) {
    if (under_any(path, pending) || !synced_path(path)) continue;
    auto here = local.find(path);
    if (here == local.end())
      out.push_back("only on the drive: " + path + " (" + describe(item) + ")");
    else if (!(here->second == item))
      out.push_back("differs: " + path + " is " + describe(here->second) + " here, " + describe(item) + " on the drive");
  }
  for (const auto& [path, item] : local) {
    if (!synced_path(path)) continue;
    if (!server.count(path)) out.push_back("only on the computer: " + path + " (" + describe(item) + ")");
    if (under_any(path, pending)) out.push_back("pending but on the computer: " + path);
  }
  for (const auto& path : pending)
    if (!server.count(path)) out.push_back("pending but gone from the drive: " + path);
  return out;
}

}  // namespace

std::string Ledger::make(const std::string& origin, size_t size, uint64_t noise) {
  std::string text = origin + " #" + std::to_string(++serial_) + "\n";
  uint64_t x = noise | 1;
  while (text.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text.push_back(static_cast<char>('a' + x % 26));
    if (x % 61 == 0) text.push_back('\n');
  }
  return text;
}

void Ledger::wrote(const std::string& text, const std::string& origin) { contents_[digest_of(text)] = {origin}; }

void Ledger::replaced(const std::string& digest) {
  auto it = contents_.find(digest);
  if (it == contents_.end()) return;
  it->second.need_local = it->second.need_drive = false;
}

void Ledger::deleted_locally(const std::string& digest, bool on_drive) {
  auto it = contents_.find(digest);
  if (it == contents_.end()) return;
  it->second.need_local = false;
  if (!on_drive) it->second.need_drive = false;
}

void Ledger::deleted_on_drive(const std::string& digest) { replaced(digest); }

void Ledger::hidden_on_drive(const std::string& digest) {
  if (auto it = contents_.find(digest); it != contents_.end()) it->second.need_local = false;
}

void Ledger::replaced_by_origin(const std::string& prefix) {
  for (auto& [digest, content] : contents_)
    if (content.origin.starts_with(prefix)) content.need_local = content.need_drive = false;
}

std::vector<std::string> Ledger::lost(const Tree& local, const Tree& server, const Tree& trash) const {
  const std::set<std::string> here = digests_in(local), there = digests_in(server), trashed = digests_in(trash);
  std::vector<std::string> out;
  for (const auto& [digest, content] : contents_) {
    const std::string what = content.origin + " (" + digest.substr(0, 12) + (trashed.count(digest) ? ", in the trash)" : ")");
    if (content.need_local && !here.count(digest)) out.push_back("lost on the computer: " + what);
    if (content.need_drive && !there.count(digest)) out.push_back("lost on the drive: " + what);
  }
  return out;
}

std::set<std::string> pending_paths(const Json& status) {
  std::set<std::string> paths;
  if (status.contains("pending") && status["pending"].is_array())
    for (const auto& item : status["pending"]) paths.insert(item.value("path", ""));
  return paths;
}

std::vector<std::string> check_world(World& world, const Ledger& ledger, const Json& status) {
  std::vector<std::string> problems;
  auto server = world.server_tree();
  if (!server.ok()) return {server.error()};
  const Tree local = world.local_tree();
  const std::set<std::string> pending = pending_paths(status);

  for (auto& line : differences(local, *server, pending)) problems.push_back(std::move(line));
  for (auto& line : ledger.lost(local, *server, world.trash_tree())) problems.push_back(std::move(line));

  const auto entries = world.entries();
  for (const auto& [path, entry] : entries) {
    const std::string where = "entry " + path + ": ";
    auto there = server->find(path);
    if (entry.missing) {
      if (!under_any(path, pending)) problems.push_back(where + "missing but not listed as pending");
      if (there == server->end()) problems.push_back(where + "missing and gone from the drive");
      continue;
    }
    auto here = local.find(path);
    if (here == local.end() || there == server->end()) {
      problems.push_back(where + (here == local.end() ? "not on the computer" : "not on the drive"));
      continue;
    }
    if (entry.kind == "folder") {
      if (!here->second.folder || !there->second.folder || there->second.node_id != entry.node_id)
        problems.push_back(where + "folder record does not match");
      continue;
    }
    if (here->second.digest != entry.sha256.value_or(""))
      problems.push_back(where + "digest differs from the file on the computer");
    if (there->second.node_id != entry.node_id || there->second.version != entry.version_id)
      problems.push_back(where + "node or version differs from the drive");
    auto info = platform::lstat_info(world.at(path));
    if (!info || info->size != entry.size || info->mtime != entry.mtime)
      problems.push_back(where + "size or time differs from the file on the computer");
  }
  for (const auto& [path, item] : *server)
    if (!entries.count(path) && !under_any(path, pending) && synced_path(path))
      problems.push_back("no entry for " + path);

  for (const auto& path : world.leftovers()) problems.push_back("left behind: " + path);
  return problems;
}

Convergence converge(World& world, int max_cycles) {
  Convergence result;
  world.admin({"clear-faults"});
  for (int cycle = 0; cycle < max_cycles; ++cycle) {
    if (!world.device_running()) world.start_device();
    auto state = world.call("state");
    const std::string now = state.ok() ? state->value("state", "") : "";
    if (now == "warning") (void)world.call("allow_mass_change");
    // A pause the user left on ends here, whatever the status says.
    auto end = cycle == 0 || now == "paused" ? world.resume() : world.sync_now();
    ++result.cycles;
    if (!end) {
      if (auto now = world.call("state"); now.ok()) result.status = *now;
      continue;
    }
    result.status = *end;
    if (end->value("state", "") != "idle") continue;
    auto server = world.server_tree();
    if (server.ok() && differences(world.local_tree(), *server, pending_paths(*end)).empty()) {
      result.converged = true;
      return result;
    }
  }
  return result;
}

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

std::vector<std::string> settle_and_check(World& world, Ledger& ledger, bool restore) {
  auto first = converge(world);
  if (!first.converged)
    return {"no convergence within " + std::to_string(first.cycles) + " cycles; last status " + first.status.dump()};
  auto problems = check_world(world, ledger, first.status);
  const auto pending = pending_paths(first.status);
  if (!pending.empty()) {
    const std::vector<std::string> paths(pending.begin(), pending.end());
    if (restore) {
      if (auto done = world.call("restore", {{"paths", paths}}); !done.ok())
        problems.push_back("restore: " + done.error());
    } else {
      if (auto server = world.server_tree(); server.ok()) {
        for (const auto& [path, item] : *server)
          if (!item.folder && under_any(path, pending)) ledger.replaced(item.digest);
      }
      if (auto failed = delete_on_drive_with_codes(world, paths)) problems.push_back("delete on the drive: " + *failed);
    }
  }
  auto last = pending.empty() ? first : converge(world);
  if (!last.converged) {
    problems.push_back("no convergence after the pending items were resolved; last status " + last.status.dump());
    return problems;
  }
  if (!pending.empty())
    for (auto& line : check_world(world, ledger, last.status)) problems.push_back(std::move(line));
  if (last.status.value("message", "") != "Всё синхронизировано")
    problems.push_back("final status is not «Всё синхронизировано»: " + last.status.dump());
  return problems;
}

}  // namespace korvel::faults

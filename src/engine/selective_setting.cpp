// Which drive folders are left out of this computer: the stored choice, its
// checks, and the folders of the drive to choose from.
#include <algorithm>
#include <map>
#include <system_error>

#include "common/product.h"
#include "common/text.h"
#include "engine/decide.h"
#include "engine/selective.h"

namespace korvel::engine {

namespace fs = std::filesystem;

namespace {

const std::string kCompanyPrefix = std::string(product::kCompanyFolder) + "/";

// Sorted, without repeats and without paths below another of the list.
std::vector<std::string> normalized(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  for (std::string& path : paths) {
    if (!is_left_out(out, path)) out.push_back(std::move(path));
  }
  return out;
}

// The path comes from the window or korvelctl: only a relative path of
// well-formed text whose every part is a plain name is taken, so it can
// never reach outside the sync folder.
std::optional<std::string> path_refusal(const std::string& path) {
  if (path.find('\0') != std::string::npos || !text::is_valid_utf8(path))
    return std::string("Путь к папке содержит недопустимые символы");
  if (path.empty() || path.front() == '/' || path.back() == '/')
    return "Укажите путь папки от корня диска, без «/» в начале и в конце: «" + path + "»";
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = std::string_view(path).substr(start, slash - start);
    if (part.empty() || part == "." || part == "..")
      return "Путь «" + path + "» не может содержать пустых частей, «.» и «..»";
    start = slash + 1;
  }
  return std::nullopt;
}

// The first item below the displayed folder on this computer that the drive
// does not hold as it is here: new, changed, held as deleted, or unreadable.
std::optional<std::string> first_unsent(Shared& shared, const std::string& displayed) {
  const std::optional<std::string> folder = shared.personal().get_setting("folder");
  if (!folder) return std::nullopt;
  const RoutedPath routed = route_path(displayed);
  store::Database& db = routed.company ? shared.company() : shared.personal();
  const fs::path root = routed.company ? fs::path(*folder) / product::kCompanyFolder : fs::path(*folder);
  const std::string& rel = routed.relative;
  const std::string prefix = routed.company ? kCompanyPrefix : std::string();

  const EntryMap entries = load_entry_map(db);
  for (const auto& [path, e] : entries) {
    if ((e.missing || e.restore) && is_at_or_below(path, rel)) return prefix + path;
  }
  // A link on the way is never followed: the pass sees nothing of the
  // folder through it, so nothing of it is here to send.
  fs::path here = root;
  std::error_code ec;
  for (const fs::path& part : fs::path(rel)) {
    here /= part;
    if (fs::is_symlink(fs::symlink_status(here, ec))) return std::nullopt;
  }
  const fs::file_status status = fs::symlink_status(here, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  auto recorded = entries.find(rel);
  if (ec || !fs::is_directory(status) || recorded == entries.end() || recorded->second.kind != "folder")
    return displayed;

  std::set<std::string> unreadable;
  // Scanned as a company root: only ".korvel" at its top is skipped, as the
  // pass skips it only at the top of the sync folder.
  const LocalMap local = scan_local(here, AccessMode::CompanyEditable, &unreadable);
  if (!unreadable.empty()) return displayed;
  for (const auto& [sub, item] : local) {
    const std::string path = rel + "/" + sub;
    auto found = entries.find(path);
    const store::Entry* e = found == entries.end() ? nullptr : &found->second;
    if (!e || e->kind != (item.is_folder ? "folder" : "file")) return prefix + path;
    if (item.is_folder || same_as_entry(item, *e)) continue;
    auto digest = file_sha256(here / sub);
    if (!digest || !e->sha256 || *digest != *e->sha256) return prefix + path;
  }
  return std::nullopt;
}

// A folder taken back in: the records of copies the engine already took
// away (a kill can leave a record behind its removed file or folder) go, so
// the next pass downloads them instead of holding them as deletions.
void forget_taken_copies(Shared& shared, const std::string& displayed) {
  const std::optional<std::string> folder = shared.personal().get_setting("folder");
  const RoutedPath routed = route_path(displayed);
  store::Database& db = routed.company ? shared.company() : shared.personal();
  const fs::path root = !folder ? fs::path() : routed.company ? fs::path(*folder) / product::kCompanyFolder
                                                              : fs::path(*folder);
  for (const auto& [path, e] : load_entry_map(db)) {
    if (!is_at_or_below(path, routed.relative)) continue;
    std::error_code ec;
    if (!folder || fs::symlink_status(root / path, ec).type() == fs::file_type::not_found) db.delete_entry(path);
  }
}

}  // namespace

std::vector<std::string> left_out_folders(store::Database& personal) {
  const std::optional<std::string> stored = personal.get_setting(kLeftOutKey);
  if (!stored) return {};
  const nlohmann::json list = nlohmann::json::parse(*stored, nullptr, false);
  if (!list.is_array()) return {};
  std::vector<std::string> paths;
  for (const nlohmann::json& item : list) {
    if (item.is_string() && !path_refusal(item.get<std::string>())) paths.push_back(item.get<std::string>());
  }
  return normalized(std::move(paths));
}

Result<void, std::string> set_left_out_folders(Shared& shared, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto refusal = path_refusal(path)) return fail(*refusal);
  }
  const std::vector<std::string> wanted = normalized(paths);
  const std::vector<std::string> before = left_out_folders(shared.personal());
  const RemoteMap personal = remote_paths(shared.personal());
  const RemoteMap company = remote_paths(shared.company());
  for (const std::string& path : wanted) {
    if (std::find(before.begin(), before.end(), path) != before.end()) continue;
    const RoutedPath routed = route_path(path);
    const RemoteMap& mirror = routed.company ? company : personal;
    auto node = mirror.find(routed.relative);
    if (node == mirror.end() || node->second.kind != "folder") return fail("Папки «" + path + "» нет на диске");
  }
  for (const std::string& path : wanted) {
    // Below a folder left out already: nothing of it is here to send.
    if (is_left_out(before, path)) continue;
    if (auto unsent = first_unsent(shared, path)) {
      return fail("В папке «" + path + "» есть изменения, ещё не отправленные на диск («" + *unsent +
                  "»). Дождитесь окончания синхронизации и повторите");
    }
  }
  // Before the choice is stored: a kill in between leaves the folder still
  // left out, which the records no longer matter to.
  for (const std::string& path : before) {
    if (!is_left_out(wanted, path)) forget_taken_copies(shared, path);
  }
  shared.personal().set_setting(kLeftOutKey, nlohmann::json(wanted).dump());
  shared.wake_engine();
  return {};
}

std::string left_out_note(store::Database& personal) {
  return left_out_folders(personal).empty() ? std::string() : std::string("Не все папки на этом компьютере");
}

std::vector<DriveFolder> drive_folders(Shared& shared) {
  std::vector<DriveFolder> out;
  auto add = [&out](const RemoteMap& mirror, const std::string& prefix) {
    std::map<std::string_view, DriveFolder> folders;
    for (const auto& [path, node] : mirror) {
      if (node.kind == "folder") folders.emplace(path, DriveFolder{prefix + path, 0, 0});
    }
    for (const auto& [path, node] : mirror) {
      if (node.kind != "file") continue;
      for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
           slash = path.rfind('/', slash - 1)) {
        auto folder = folders.find(std::string_view(path).substr(0, slash));
        if (folder == folders.end()) continue;
        folder->second.size += node.size;
        ++folder->second.files;
      }
    }
    for (auto& [path, folder] : folders) out.push_back(std::move(folder));
  };
  add(remote_paths(shared.personal()), std::string());
  add(remote_paths(shared.company()), kCompanyPrefix);
  std::sort(out.begin(), out.end(), [](const DriveFolder& a, const DriveFolder& b) { return a.path < b.path; });
  return out;
}

}  // namespace korvel::engine

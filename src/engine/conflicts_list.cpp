// Finding the conflict copies a pass left in the sync folder, by the names
// it gives them.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/product.h"
#include "engine/engine.h"
#include "engine/operations.h"

namespace korvel::engine {

namespace {

// The opening of the mark that conflict_file_name inserts; conflict_original_name searches for its
// last occurrence.
constexpr std::string_view kMark = " (конфликт, ПК ";
// The config key of the copies a pass on this computer made: a JSON array
// of paths relative to the database's root.
constexpr char kCopiesMadeKey[] = "conflict_copies";

// A missing key, text that isn't valid JSON (parsed without exceptions) or a value that isn't an
// array all give an empty list. Items that aren't strings are skipped.
std::vector<std::string> copies_made(store::Database& db) {
  std::vector<std::string> copies;
  const std::optional<std::string> stored = db.get_setting(kCopiesMadeKey);
  if (!stored) return copies;
  const nlohmann::json list = nlohmann::json::parse(*stored, nullptr, false);
  if (!list.is_array()) return copies;
  for (const nlohmann::json& item : list) {
    if (item.is_string()) copies.push_back(item.get<std::string>());
  }
  return copies;
}
// "YYYY-MM-DD HH-MM": digits but for the separators at these places.
constexpr std::string_view kTimeShape = "0000-00-00 00-00";

// Each '0' in kTimeShape stands for any digit, and every other character must match exactly. So a
// 16-character text with a letter in a digit slot fails.
bool has_time_shape(std::string_view text) {
  if (text.size() != kTimeShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kTimeShape[i] == '0' ? !digit : text[i] != kTimeShape[i]) return false;
  }
  return true;
}

// " (n)" with n of 2 or more, at the start of `rest`: its length, or 0.
std::size_t copy_number_length(std::string_view rest) {
  // The shortest accepted form is four characters, " (2)". A number starting with 0, or exactly 1,
  // is never written by conflict_file_name and gives 0. " (12).txt" gives 5, " (01)" and " (1)"
  // give 0, and " (10)" is accepted.
  if (rest.size() < 4 || rest.substr(0, 2) != " (") return 0;
  std::size_t end = 2;
  while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end])) != 0) ++end;
  if (end == 2 || end >= rest.size() || rest[end] != ')' || rest[2] == '0') return 0;
  if (end == 3 && rest[2] == '1') return 0;
  return end + 1;
}

// Scans one root and records a pair for every file whose name parses as a conflict copy, with both
// paths prefixed. The original's item is set only when a file, not a folder, stands at the
// original path in the same folder.
void add_pairs(const std::filesystem::path& root, AccessMode mode, const std::string& prefix,
               std::vector<ConflictPair>& pairs) {
  const LocalMap local = scan_local(root, mode);
  for (const auto& [rel, item] : local) {
    if (item.is_folder) continue;
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
    const auto original = conflict_original_name(std::string_view(rel).substr(parent.size()));
    if (!original) continue;
    const std::string path = parent + *original;
    auto found = local.find(path);
    std::optional<LocalItem> path_item;
    if (found != local.end() && !found->second.is_folder) path_item = found->second;
    pairs.push_back(ConflictPair{prefix + path, prefix + rel, path_item, item});
  }
}

}  // namespace

// Works back from the last mark, which must be followed by a time of the exact shape, then ')',
// then an optional copy number of 2 or more, then nothing or one extension. The copy made from
// "a.tar.gz" ends in ").gz" and gives back "a.tar" plus ".gz".
std::optional<std::string> conflict_original_name(std::string_view copy_name) {
  const std::size_t mark = copy_name.rfind(kMark);
  // rfind picks the last mark, so a copy of a name that already held a mark still maps back to
  // that name. A mark at position 0 would leave an empty original.
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = copy_name.substr(mark + kMark.size());
  // min keeps the cut in range when fewer than 16 characters follow the mark; such a short text
  // then fails the size check.
  if (!has_time_shape(rest.substr(0, std::min(rest.size(), kTimeShape.size())))) return std::nullopt;
  rest.remove_prefix(kTimeShape.size());
  if (rest.empty() || rest.front() != ')') return std::nullopt;
  rest.remove_prefix(1);
  // A zero length removes nothing, so a leftover " (1)" fails the extension check below.
  rest.remove_prefix(copy_number_length(rest));
  // What follows is the extension, or nothing.
  if (!rest.empty() && (rest.front() != '.' || rest.find('.', 1) != std::string_view::npos)) return std::nullopt;
  return std::string(copy_name.substr(0, mark)) + std::string(rest);
}

// Personal files use an empty prefix. The company folder is scanned only when it is a real
// directory, because symlink_status does not follow a link in its place.
std::vector<ConflictPair> conflict_pairs(const std::filesystem::path& folder) {
  std::vector<ConflictPair> pairs;
  add_pairs(folder, AccessMode::Personal, "", pairs);
  const std::filesystem::path company = folder / product::kCompanyFolder;
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(company, ec)))
    add_pairs(company, AccessMode::CompanyEditable, std::string(product::kCompanyFolder) + "/", pairs);
  return pairs;
}

// A pair is marked made_here when its copy's path, routed to its database, is in that database's
// stored list.
std::vector<ConflictPair> conflict_pairs(Shared& shared, const std::filesystem::path& folder) {
  std::vector<ConflictPair> pairs = conflict_pairs(folder);
  const std::vector<std::string> personal = copies_made(shared.personal());
  const std::vector<std::string> company = copies_made(shared.company());
  for (ConflictPair& pair : pairs) {
    const RoutedPath routed = route_path(pair.copy);
    const std::vector<std::string>& made = routed.company ? company : personal;
    pair.made_here = std::find(made.begin(), made.end(), routed.relative) != made.end();
  }
  return pairs;
}

// Rewrites the list with copy_rel last. It drops an earlier entry for the same path and every
// entry whose file no longer exists under root, so deleted copies don't pile up in the list.
void remember_conflict_copy(store::Database& db, const std::filesystem::path& root, const std::string& copy_rel) {
  std::vector<std::string> copies = copies_made(db);
  std::erase_if(copies, [&](const std::string& copy) {
    std::error_code ec;
    return copy == copy_rel ||
           std::filesystem::symlink_status(root / copy, ec).type() == std::filesystem::file_type::not_found;
  });
  copies.push_back(copy_rel);
  db.set_setting(kCopiesMadeKey, nlohmann::json(copies).dump());
}

}  // namespace korvel::engine

// Listing, new folders and renames: every name is decrypted before it is
// compared, since stored names never repeat.
#include <algorithm>

#include "common/text.h"
#include "safe/safe.h"

namespace korvel::safe {

namespace {

// Shown in place of any stored name the key cannot open, so one unreadable name does not make the
// whole listing fail.
constexpr char kUnreadable[] = "\u2026";
constexpr char kTaken[] = "Здесь уже есть объект с таким именем";

std::string shown_name(const vault::Key& key, std::string_view stored) {
  return vault::decrypt_name(key, stored).value_or(kUnreadable);
}

// Checks the name's form first, then fetches the folder's current listing and compares lower-cased
// decrypted names; `except` leaves one node out of the comparison.
Result<void> check_free(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id,
                        const std::string& name, std::optional<int64_t> except) {
  KORVEL_TRY(vault::check_name(name));
  // Stored names never repeat, so a clash can only be found by listing and decrypting every name,
  // not by comparing encrypted forms.
  auto listing = list_folder(client, safe, folder_id);
  if (!listing) return fail(std::move(listing).error());
  const std::string wanted = vault::lower_case(name);
  for (const SafeItem& item : listing->items) {
    // Renaming node 7 from "Report" to "report" skips item 7 here, so only a change of letter case
    // is not refused.
    if (except && item.id == *except) continue;
    if (vault::lower_case(item.name) == wanted) return TextError{kTaken};
  }
  return {};
}

}  // namespace

// Both arrays are created explicitly so that an empty path or folder serialises as [] rather than
// null; ordered_json keeps the keys in the order written.
nlohmann::ordered_json SafeListing::to_json() const {
  nlohmann::ordered_json out;
  out["folder_id"] = folder_id;
  out["root_id"] = root_id;
  out["path"] = nlohmann::ordered_json::array();
  for (const auto& entry : path) out["path"].push_back({{"id", entry.id}, {"name", entry.name}});
  out["items"] = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    out["items"].push_back({{"id", item.id},
                            {"kind", item.kind},
                            {"name", item.name},
                            {"size", item.size},
                            {"stored_size", item.stored_size},
                            {"updated_at", item.updated_at}});
  }
  return out;
}

Result<SafeListing> list_folder(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id) {
  auto folder = client.list_folder(folder_id);
  if (!folder) return TextError{folder.error().command_text()};
  SafeListing listing;
  listing.folder_id = folder_id;
  listing.root_id = safe.root_id;
  for (const api::FolderItem& entry : folder->path) {
    // The root itself is left out, so the path starts at the first folder below the Safe's root.
    if (entry.id != safe.root_id) listing.path.push_back({entry.id, shown_name(safe.key, entry.name)});
  }
  // Each item is paired with its lower-cased name once, so the sort compares ready keys.
  std::vector<std::pair<std::string, SafeItem>> keyed;
  for (const api::FolderItem& item : folder->items) {
    SafeItem shown{item.id, item.kind, shown_name(safe.key, item.name),
                   item.kind == "file" ? vault::plain_size(item.size) : 0, item.size, item.updated_at};
    keyed.emplace_back(vault::lower_case(shown.name), std::move(shown));
  }
  // Folders come before files, then names in lower-case order; for folder "b", file "A" and folder
  // "a" the order is "a", "b", "A", and items whose names match apart from case keep the server's
  // order because the sort is stable.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool a_folder = a.second.kind == "folder";
    const bool b_folder = b.second.kind == "folder";
    if (a_folder != b_folder) return a_folder;
    return a.first < b.first;
  });
  for (auto& [key, item] : keyed) listing.items.push_back(std::move(item));
  return listing;
}

Result<void> make_folder(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id,
                         std::string_view name) {
  // Trimming comes before both the check and the encryption, so " Docs " is checked and stored as
  // "Docs".
  const std::string plain = text::trim_white_space(name);
  KORVEL_TRY(check_free(client, safe, folder_id, plain, std::nullopt));
  auto created = client.create_folder(vault::encrypt_name(safe.key, plain), folder_id);
  if (!created) return TextError{created.error().command_text()};
  return {};
}

Result<void> rename(const api::ApiClient& client, const OpenSafe& safe, int64_t folder_id, int64_t node_id,
                    std::string_view name) {
  const std::string plain = text::trim_white_space(name);
  // Passing `node_id` as the exception keeps the node from clashing with its own current name.
  KORVEL_TRY(check_free(client, safe, folder_id, plain, node_id));
  auto renamed = client.rename_node(node_id, vault::encrypt_name(safe.key, plain));
  if (!renamed) return TextError{renamed.error().command_text()};
  return {};
}

}  // namespace korvel::safe

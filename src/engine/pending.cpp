// Deletions made on the computer wait for the user: the pending list, and
// the commands that bring items back or delete them on the drive through a
// confirmation with codes.
#include <algorithm>
#include <set>

#include "common/product.h"
#include "engine/engine.h"

namespace korvel::engine {

namespace {

const std::string kCompanyPrefix = std::string(product::kCompanyFolder) + "/";

store::Database& database_of(Shared& shared, const RoutedPath& routed) {
  return routed.company ? shared.company() : shared.personal();
}

// Missing items whose parent is not missing too, so a deleted folder is
// listed once and not with every file it held.
void add_pending(store::Database& db, const std::string& prefix, std::vector<PendingItem>& items) {
  const std::vector<store::Entry> entries = db.load_missing_entries();
  std::set<std::string> missing;
  for (const store::Entry& entry : entries) missing.insert(entry.path);
  for (const store::Entry& entry : entries) {
    const size_t slash = entry.path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
    if (!missing.count(parent)) items.push_back(PendingItem{prefix + entry.path, std::string(entry.kind.name())});
  }
}

std::string signed_out_text() { return api::ApiError{api::ApiErrorKind::Unauthorized, {}}.command_text(); }

}  // namespace

RoutedPath route_path(const std::string& displayed) {
  if (displayed.compare(0, kCompanyPrefix.size(), kCompanyPrefix) == 0)
    return RoutedPath{true, displayed.substr(kCompanyPrefix.size())};
  return RoutedPath{false, displayed};
}

std::vector<PendingItem> pending_items(Shared& shared) {
  std::vector<PendingItem> items;
  add_pending(shared.personal(), "", items);
  add_pending(shared.company(), kCompanyPrefix, items);
  // std::string compares bytes as unsigned, shorter first on a common prefix.
  std::sort(items.begin(), items.end(),
            [](const PendingItem& a, const PendingItem& b) { return a.path < b.path; });
  return items;
}

void restore(Shared& shared, const std::vector<std::string>& paths) {
  // One transaction per database, however long the list.
  std::vector<std::string> personal;
  std::vector<std::string> company;
  for (const std::string& path : paths) {
    RoutedPath routed = route_path(path);
    (routed.company ? company : personal).push_back(std::move(routed.relative));
  }
  shared.personal().mark_entries(personal, false, true);
  shared.company().mark_entries(company, false, true);
  shared.wake_engine();
}

Result<nlohmann::json, std::string> delete_remote(Shared& shared, const std::vector<std::string>& paths) {
  std::optional<EntryMap> personal;
  std::optional<EntryMap> company;
  std::vector<int64_t> node_ids;
  size_t company_paths = 0;
  for (const std::string& path : paths) {
    const RoutedPath routed = route_path(path);
    if (routed.company) ++company_paths;
    std::optional<EntryMap>& entries = routed.company ? company : personal;
    if (!entries) entries = load_entry_map(database_of(shared, routed));
    auto found = entries->find(routed.relative);
    if (found != entries->end()) node_ids.push_back(found->second.node_id);
  }
  if (node_ids.empty()) return fail(std::string("Нечего удалять"));
  // The same rule as route_path decides what is a company path, so a
  // personal folder such as «Файлы компании 2023» is not taken for one.
  if (company_paths != 0 && company_paths != paths.size())
    return fail(std::string("Удаляйте свои файлы и файлы компании по отдельности"));
  const std::optional<api::ApiClient> client = shared.api_client();
  if (!client) return fail(signed_out_text());
  auto confirmation = client->create_confirmation(node_ids);
  if (!confirmation) return fail(confirmation.error().command_text());
  return std::move(*confirmation);
}

Result<nlohmann::json, std::string> submit_factor(Shared& shared, const std::string& confirmation_id,
                                                  const std::string& factor, const std::string& code) {
  const std::optional<api::ApiClient> client = shared.api_client();
  if (!client) return fail(signed_out_text());
  auto confirmation = client->submit_factor(confirmation_id, factor, code);
  if (!confirmation) return fail(confirmation.error().command_text());
  const nlohmann::json& answer = *confirmation;
  // The deletion happened on the server: the next cycle pulls it and clears
  // the pending items.
  if (answer.is_object() && answer.contains("state") && answer["state"] == "completed") shared.wake_engine();
  return std::move(*confirmation);
}

void cancel_confirmation(Shared& shared, const std::string& confirmation_id) {
  // Whatever happens, the window is answered nothing: a confirmation left
  // pending simply expires on the server.
  if (const std::optional<api::ApiClient> client = shared.api_client())
    (void)client->cancel_confirmation(confirmation_id);
}

}  // namespace korvel::engine

// One watcher of the sync folder feeds the scans of two roots: the sync
// folder itself and the company root inside it.
#include <string_view>

#include "common/product.h"
#include "engine/local_scan.h"

namespace korvel::engine {

namespace {

// Hands `rel` (relative to the sync folder) to the root it belongs to, as a
// path relative to that root. Anything at or below the company root goes to
// the company's; the company root itself as a place looked at whole means
// the whole company root.
void share_out(const std::string& rel, bool whole, platform::FolderChanges& personal,
               platform::FolderChanges& company) {
  const std::string_view top = product::kCompanyFolder;
  const bool at_company_root = rel == top;
  const bool below_company_root = rel.size() > top.size() && rel.starts_with(top) && rel[top.size()] == '/';
  if (!at_company_root && !below_company_root) {
    (whole ? personal.trees : personal.folders).insert(rel);
    return;
  }
  const std::string inner = at_company_root ? std::string() : rel.substr(top.size() + 1);
  if (at_company_root && whole) {
    company.everything = true;
    return;
  }
  (whole ? company.trees : company.folders).insert(inner);
}

}  // namespace

FolderScans::FolderScans(platform::FolderWatcher* watcher)
    : watcher_(watcher),
      personal_(watcher ? LocalScan::TakeChanges([this] {
        collect();
        return std::exchange(personal_changes_, {});
      })
                        : nullptr),
      company_(watcher ? LocalScan::TakeChanges([this] {
        collect();
        return std::exchange(company_changes_, {});
      })
                       : nullptr) {}

void FolderScans::walk_everything() {
  personal_.walk_everything();
  company_.walk_everything();
}

void FolderScans::collect() {
  platform::FolderChanges taken = watcher_->take_changes();
  if (taken.root_lost) root_lost_ = true;
  if (taken.everything) personal_changes_.everything = company_changes_.everything = true;
  for (const std::string& rel : taken.folders) share_out(rel, false, personal_changes_, company_changes_);
  for (const std::string& rel : taken.trees) share_out(rel, true, personal_changes_, company_changes_);
}

}  // namespace korvel::engine

// Folders left out of this computer, as one pass and the commands see them.
// A left-out folder's paths are taken out of all three views of a pass, so
// nothing below it is downloaded, sent, held or trashed, and every decision
// for the other paths stays as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/pass_maps.h"

namespace korvel::engine {

// The `config` key of the personal database holding the displayed paths as
// a JSON array of strings.
inline constexpr char kLeftOutKey[] = "left_out_folders";

// Whether `path` is `folder` or lies below it.
bool is_at_or_below(std::string_view path, std::string_view folder);
// Whether `path` is at or below any of `folders`.
bool is_left_out(const std::vector<std::string>& folders, std::string_view path);

// Takes every path at or below `folders` out of `map`; answers whether any
// went.
template <typename V>
bool drop_left_out(const std::vector<std::string>& folders, SortedMap<V>& map) {
  if (folders.empty()) return false;
  return map.erase_if([&](const auto& item) { return is_left_out(folders, item.first); }) > 0;
}

// The folders left out of this pass's root. Read before the pass reads its
// records: a folder taken back in forgets the records of copies already
// taken away before the choice is stored, so a pass that sees the new choice
// also sees those records gone, and never takes them for deletions.
std::vector<std::string> read_left_out_folders(PassContext& ctx);

// Called once a pass has read its three views, with the folders read before
// them. Sets maps.left_out; finishes taking their local copies away (each
// file only when its content is the synced one, each folder once empty),
// records included; takes them out of the views; and notes a problem for
// each that still holds something on this computer, which is never sent.
void leave_out_folders(PassContext& ctx, PassMaps& maps, std::vector<std::string> left_out);

}  // namespace korvel::engine

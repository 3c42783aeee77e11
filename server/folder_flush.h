// The names in the content store reach the disk before a version that
// points at them is recorded: a file renamed into a folder is durable only
// once that folder is flushed, and a folder made for it only once its own
// parent is. Without this, a power cut could leave a committed version whose
// content has no name.
#pragma once

#include <filesystem>
#include <functional>

namespace korvel::server {

// Flushes the entries of `folder` (the names in it) to the disk. False when
// it cannot be opened as a folder or the flush fails.
bool flush_folder(const std::filesystem::path& folder);

using FolderFlush = std::function<bool(const std::filesystem::path&)>;

// After a file was renamed into `folder`: flushes `folder`, and its parent
// too when `folder` was created for that file. False when a flush failed.
bool flush_new_name(const std::filesystem::path& folder, bool folder_created, const FolderFlush& flush = flush_folder);

}  // namespace korvel::server

// The user's folders as the desktop defines them.
//
// All functions read the environment or GLib's cache of the user folders;
// none creates anything except runtime_dir(), which may create its private
// fallback. Safe to call from any thread as long as nobody changes the
// environment at the same time.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace korvel::platform {

// The per-user application data directory: $XDG_DATA_HOME (or, when that is
// unset, empty or relative, $HOME/.local/share) joined with product::kAppId.
// Not created here. Fails when neither variable gives an absolute path.
Result<std::filesystem::path> data_dir();

// The per-user cache directory: $XDG_CACHE_HOME (or, when that is unset,
// empty or relative, $HOME/.cache) joined with product::kAppId. Not created
// here. Fails when neither variable gives an absolute path.
Result<std::filesystem::path> cache_dir();

// The user's home folder ($HOME), when set to an absolute path.
std::optional<std::filesystem::path> home_dir();

// A folder only this user can enter, for sockets: $XDG_RUNTIME_DIR when set
// to an absolute path, else temp_dir()/"korvel-<uid>", created with mode 0700
// when missing and refused unless it is a real folder (not a link) owned by
// this user that nobody else can enter.
Result<std::filesystem::path> runtime_dir();

enum class SpecialDir { Documents, Desktop, Pictures };

// The user's Documents, Desktop or Pictures folder as the desktop's user
// folder settings name it; none when the desktop defines no such folder.
std::optional<std::filesystem::path> user_special_dir(SpecialDir which);

// Where the 1C:Enterprise client keeps this user's list of databases
// (~/.1C/1cestart/ibases.v8i); none without a home folder. The file itself
// may well not exist.
std::optional<std::filesystem::path> onec_base_list();

// The system's folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

}  // namespace korvel::platform

// The rule of the file phase of a pass: what one path needs, from the
// server's node, the last agreement and the disk. No disk, network or clock
// here; the pass computes the local digest when asked and carries out the
// action (pass.cpp).
#pragma once

#include <optional>
#include <string>

#include "engine/engine.h"

namespace korvel::engine {

enum class Action {
  Nothing,
  // Local edit over an unchanged server file: upload with the entry's version
  // as base; a conflict answer turns it into KeepBoth.
  Upload,
  // A file only on this computer: upload as new (if_absent); a conflict
  // answer is ignored.
  UploadNew,
  // Both sides hold the same content: record the server's node with the
  // local size and time.
  Adopt,
  // Both sides changed differently: the local file moves to a conflict name
  // and the server's version takes the path.
  KeepBoth,
  Download,
  // Gone from the computer, unchanged on the server: hold as pending. (A
  // held file whose server version changed is downloaded instead.)
  MarkMissing,
  // Server file without a digest meets a local file of equal size: compare
  // through a check copy, then Adopt or KeepBoth.
  CompareByCheckCopy,
  // Deleted on the server, unchanged here: to the trash, then forget it.
  TrashAndForget,
  // Forget the entry only.
  Forget,
};

const char* action_name(Action action);

// The three views of one path. `remote` only when the node is a file,
// `entry` only when the row is a file's, `local` only when it is a file.
struct PathState {
  const RemoteNode* remote = nullptr;
  const store::Entry* entry = nullptr;
  const LocalItem* local = nullptr;
};

// The local file's size and time equal the entry's.
bool same_as_entry(const LocalItem& local, const store::Entry& entry);

// Whether deciding or acting needs the local file's digest. When it does not
// and an entry is present, the entry's digest stands for the file.
bool needs_local_digest(const PathState& s);

// The action for one path. `local_digest` is the local file's digest when
// needs_local_digest said so (nullopt otherwise).
Action decide(const PathState& s, const std::optional<std::string>& local_digest);

}  // namespace korvel::engine

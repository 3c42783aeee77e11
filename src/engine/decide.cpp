/*
 * Turns the server node, the last agreement and the local scan of one path into one Action without
 * any I/O. The caller asks needs_local_digest first, hashes only when told to, then passes that
 * digest to decide, which branches on which views exist.
 */
#include "engine/decide.h"

namespace korvel::engine {

const char* action_name(Action action) {
  switch (action) {
    case Action::Nothing: return "Nothing";
    case Action::Upload: return "Upload";
    case Action::UploadNew: return "UploadNew";
    case Action::Adopt: return "Adopt";
    case Action::KeepBoth: return "KeepBoth";
    case Action::Download: return "Download";
    case Action::MarkMissing: return "MarkMissing";
    case Action::CompareByCheckCopy: return "CompareByCheckCopy";
    case Action::TrashAndForget: return "TrashAndForget";
    case Action::Forget: return "Forget";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

bool same_as_entry(const LocalItem& local, const store::Entry& entry) {
  return local.size == entry.size && local.mtime == entry.mtime;
}

bool needs_local_digest(const PathState& s) {
  if (!s.local) return false;
  // With a record, unchanged size and time let the entry's digest stand in, so only a metadata
  // change calls for hashing.
  if (s.remote && s.entry) return !same_as_entry(*s.local, *s.entry);
  // Without a record, a server digest can settle sameness, and equal sizes lead to the check-copy
  // comparison.
  if (s.remote) return s.remote->sha256.has_value() || s.remote->size == s.local->size;
  // Without a node, only a new local file (UploadNew) is hashed.
  return !s.entry;
}

namespace {

Action decide_all_three(const RemoteNode& r, const store::Entry& e, const LocalItem& l,
                        const std::optional<std::string>& digest) {
  const bool unchanged_metadata = same_as_entry(l, e);
  // An entry without a digest cannot vouch for any content.
  const bool local_changed = !unchanged_metadata && (!digest || !e.sha256 || *digest != *e.sha256);
  // Optional versions compare as values: two absent ids are equal, and one absent beside a present
  // one is a change.
  const bool remote_changed = r.version_id != e.version_id;
  if (local_changed && !remote_changed) return Action::Upload;
  if (local_changed && remote_changed) {
    return (digest && r.sha256 && *digest == *r.sha256) ? Action::Adopt : Action::KeepBoth;
  }
  if (remote_changed) return Action::Download;
  // Content agrees but the record is stale (held as missing, or a new time on the same bytes), so
  // Adopt rewrites it.
  if (e.missing || !unchanged_metadata) return Action::Adopt;
  return Action::Nothing;
}

}  // namespace

Action decide(const PathState& s, const std::optional<std::string>& local_digest) {
  const RemoteNode* r = s.remote;
  const store::Entry* e = s.entry;
  const LocalItem* l = s.local;
  if (r && e && l) return decide_all_three(*r, *e, *l, local_digest);
  if (r && e) {
    if (e->restore) return Action::Download;
    const bool remote_changed = r->version_id != e->version_id;
    // A held deletion covers only the version the user deleted: a newer one
    // from another device comes back, so it is never deleted unseen.
    if (e->missing) return remote_changed ? Action::Download : Action::Nothing;
    return remote_changed ? Action::Download : Action::MarkMissing;
  }
  if (r && l) {
    if (r->sha256) return (local_digest && *local_digest == *r->sha256) ? Action::Adopt : Action::KeepBoth;
    return r->size == l->size ? Action::CompareByCheckCopy : Action::KeepBoth;
  }
  if (r) return Action::Download;
  if (e && l) return same_as_entry(*l, *e) ? Action::TrashAndForget : Action::Forget;
  if (e) return Action::Forget;
  if (l) return Action::UploadNew;
  return Action::Nothing;
}

}  // namespace korvel::engine

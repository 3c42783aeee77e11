// Recursive folder watching on inotify: one watch per folder, kept in step as
// folders appear, move and go.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/linux/fd_linux.h"
#include "platform/linux/stop_signal_linux.h"
#include "platform/watcher.h"

namespace korvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr char kServiceFolder[] = ".korvel";
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool has_service_component(const fs::path& relative) {
  for (const auto& part : relative)
    if (part == kServiceFolder) return true;
  return false;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

}  // namespace

struct FolderWatcher::State {
  struct Watch {
    fs::path relative;  // "" for the root
    dev_t device = 0;
    ino_t inode = 0;
  };

  fs::path root;
  std::function<void()> on_change;
  UniqueFd inotify;
  StopSignal stop;
  // Held while events are read and handled, by the thread or by
  // take_changes(), and around everything below.
  std::mutex mu;
  std::unordered_map<int, Watch> watches;
  // Folders that exist but could not be watched: changes in them go unseen,
  // so while any remain the record says `everything`. Retried on each take.
  std::set<fs::path> unwatched;
  FolderChanges changes{.everything = true};
  std::thread thread;

  fs::path full(const fs::path& relative) const { return relative.empty() ? root : root / relative; }

  // Watches one folder; the root is followed if it is a link, folders below
  // it never are. Watching a folder again (after a move) refreshes its path.
  int add_watch(const fs::path& relative) {
    const fs::path path = full(relative);
    const uint32_t mask = relative.empty() ? kWatchMask : kWatchMask | IN_DONT_FOLLOW;
    const int wd = inotify_add_watch(inotify.get(), path.c_str(), mask);
    if (wd < 0) {
      // Gone or no longer a folder: the event of its parent tells. Anything
      // else (no watches left, no right to read it) leaves it unseen.
      if (errno != ENOENT && errno != ENOTDIR) {
        unwatched.insert(relative);
      } else {
        unwatched.erase(relative);
      }
      return -1;
    }
    unwatched.erase(relative);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) st = {};
    watches[wd] = Watch{relative, st.st_dev, st.st_ino};
    return wd;
  }

  // Watches every folder below `relative` (not itself, and nothing inside a
  // service folder). True when the folder holds anything outside service
  // folders.
  bool add_watches_below(const fs::path& relative) {
    bool has_entries = false;
    std::error_code ec;
    fs::recursive_directory_iterator it(full(relative), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      if (entry.path().filename() == kServiceFolder) {
        it.disable_recursion_pending();
        continue;
      }
      has_entries = true;
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
      add_watch(relative / entry.path().lexically_relative(full(relative)));
    }
    // A walk that broke off left folders below unwatched.
    if (ec) unwatched.insert(relative);
    return has_entries;
  }

  // A folder below the root moved. If it left the tree, its watches and those
  // below it now report paths that are no longer true: drop every watch under
  // its old path whose folder is no longer found there. (A move inside the
  // tree has already re-watched the folder under its new path.)
  void drop_moved_away(const fs::path& relative) {
    for (auto it = watches.begin(); it != watches.end();) {
      const Watch& watch = it->second;
      struct stat st {};
      const bool still_there = ::lstat(full(watch.relative).c_str(), &st) == 0 && st.st_dev == watch.device &&
                               st.st_ino == watch.inode;
      if (!watch.relative.empty() && is_within(watch.relative, relative) && !still_there) {
        inotify_rm_watch(inotify.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  static std::string text_of(const fs::path& relative) { return relative.generic_string(); }

  void note_folder(const fs::path& relative) { changes.folders.insert(text_of(relative)); }
  void note_tree(const fs::path& relative) { changes.trees.insert(text_of(relative)); }

  // The root went or moved: nothing below is where the watches say.
  void lose_root() {
    changes.root_lost = true;
    changes.everything = true;
  }

  void handle(const struct inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Folders may have appeared unseen; watching them again is harmless.
      add_watches_below({});
      changes.everything = true;
      on_change();
      return;
    }
    auto found = watches.find(event.wd);
    if (found == watches.end()) return;
    const fs::path folder = found->second.relative;
    const bool named = event.len > 0 && event.name[0] != '\0';
    if (event.mask & IN_IGNORED) {
      watches.erase(found);
      if (folder.empty()) {
        lose_root();
        return;
      }
      // The folder was deleted or moved away, or its watch was lost while it
      // stays: then it is watched again, and looked at whole either way.
      if (!has_service_component(folder)) {
        struct stat st {};
        if (::lstat(full(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          if (add_watch(folder) >= 0) add_watches_below(folder);
        }
        note_tree(folder);
      }
      return;
    }
    if (folder.empty() && !named && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ATTRIB))) {
      // The root itself changed: gone, moved, unmounted, or its rights.
      if (event.mask & IN_ATTRIB) {
        changes.everything = true;
      } else {
        lose_root();
      }
      on_change();
      return;
    }
    fs::path relative = folder;
    if (named) relative /= event.name;
    if (has_service_component(relative)) {
      // A folder named like the service folder below the root is synced,
      // though never watched inside: its coming and going is recorded (a
      // scan looks inside such folders each time), without a wake-up.
      if (named && !has_service_component(folder)) note_folder(folder);
      return;
    }

    on_change();
    if (!named) {
      // The folder's own metadata, or it went or moved: its parent hears of
      // it too; it is looked at whole wherever it is now.
      note_tree(folder);
      if (event.mask & IN_MOVE_SELF) drop_moved_away(folder);
      return;
    }
    note_folder(folder);
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      // Recorded after its watches are in place: what changes in it from
      // now on is recorded by them, what was there before by this note.
      if (add_watch(relative) >= 0 && add_watches_below(relative)) on_change();
      note_tree(relative);
    } else if ((event.mask & IN_ISDIR) && (event.mask & IN_ATTRIB)) {
      // Its rights may have changed whether it can be listed, and watched.
      if (unwatched.count(relative) && add_watch(relative) >= 0) add_watches_below(relative);
      note_tree(relative);
    }
  }

  // Reads and handles every event queued in the kernel. Called with `mu`.
  void drain() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) return;  // EAGAIN: everything queued has been read
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  FolderChanges take() {
    std::lock_guard lock(mu);
    drain();
    // Folders that could not be watched are tried again; one that now is
    // was unseen until now, so it is looked at whole.
    const std::set<fs::path> retry = unwatched;
    for (const fs::path& folder : retry) {
      if (add_watch(folder) < 0) continue;
      add_watches_below(folder);
      note_tree(folder);
    }
    FolderChanges taken = std::move(changes);
    changes = FolderChanges{};
    if (!unwatched.empty()) taken.everything = true;
    if (taken.root_lost) changes.root_lost = changes.everything = true;
    return taken;
  }

  void run() {
    while (stop.wait_readable(inotify.get()) == StopSignal::Wake::Readable) {
      std::lock_guard lock(mu);
      drain();
    }
  }
};

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(fs::path root, std::function<void()> on_change) {
  auto state = std::make_unique<State>();
  state->root = std::move(root);
  state->on_change = std::move(on_change);
  state->inotify = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify.valid())
    return TextError{std::string("Не удалось начать наблюдение за папкой: ") + std::strerror(errno)};
  if (!state->stop.open())
    return TextError{std::string("Не удалось начать наблюдение за папкой: ") + std::strerror(errno)};
  if (state->add_watch({}) < 0)
    return TextError{"Не удалось начать наблюдение за папкой " + state->root.string() + ": " + std::strerror(errno)};
  state->add_watches_below({});
  State* running = state.get();
  state->thread = std::thread([running] { running->run(); });
  return std::make_unique<FolderWatcher>(std::move(state));
}

FolderWatcher::FolderWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

FolderWatcher::~FolderWatcher() {
  state_->stop.raise();
  state_->thread.join();
}

FolderChanges FolderWatcher::take_changes() { return state_->take(); }

const fs::path& FolderWatcher::root() const { return state_->root; }

}  // namespace korvel::platform

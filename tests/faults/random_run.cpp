/*
 * Drives one seeded random run of the fault test against a World holding the device, a second
 * device on the drive and, for some seeds, a company tree shared with a colleague. Run::go puts a
 * few files on each side, may set up company access, starts the device, then at each step draws
 * among computer changes, drive changes, user commands and faults, with optional company steps and
 * armed commit kills, checking after each step that the device still runs. Each change that adds
 * or removes a content tells the Ledger where it must survive, so settle_and_check can report any
 * lost version at the end. run_seed wraps one run into a RunReport, and seeds_from_env reads seeds
 * to replay.
 */
#include "random_run.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "invariants.h"
#include "platform/test_support.h"
#include "world.h"

namespace korvel::faults {

namespace {

using namespace std::chrono_literals;

// splitmix64: the same numbers from the same seed on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed odd constant and mixes the sum; only wrapping 64-bit
  // unsigned arithmetic is involved, so a seed gives one sequence everywhere.
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Answers a value in [0, n), so below(100) gives 0..99; n == 0 answers 0 instead of dividing by
  // zero.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  // True for draws 0..percent-1 of 100, so chance(60) holds for 60 of the 100 values, chance(0)
  // never and chance(100) always.
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    // Callers check that `items` is not empty: below(0) answers 0, and index 0 needs an element.
    return items[below(items.size())];
  }

 private:
  uint64_t state_;
};

// Folder and file names never overlap, so a file never meets a folder of
// its own name.
const std::vector<std::string> kFolders = {"", "", "Документы", "Документы/2024", "Фото", "архив"};
// Names a folder gets when made or renamed, on either side.
const std::vector<std::string> kFolderNames = {"Документы", "Фото", "архив", "2024", "Проект"};
// Names a file gets; none of them is in kFolderNames.
const std::vector<std::string> kFileNames = {"a.txt", "b.txt", "отчёт.docx", "data.bin", "notes.md", ".hidden"};
// Request path prefixes handed to the server's "fail" and "drop" admin commands in fault_step.
const std::vector<std::string> kFaultPrefixes = {"/sync/changes", "/uploads", "/nodes/", "/folders", "/"};
// Places in the company tree: its root (where nothing may be made on the
// drive), its top-level folders and folders below them.
const std::vector<std::string> kCompanyFolders = {"", "Отдел", "Архив", "Общее", "Отдел/2024", "Общее/Проект"};
// The company tree's place inside the sync folder; own_tree and user_step tell company paths from
// the user's own by this prefix.
const std::string kCompanyRoot = World::product_company_folder();

// Parent folders are made first; their error goes to `ec` and is not checked, and an existing
// folder is not an error.
void put_file(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  platform::testing::write_file(file, text);
}

// The root is the empty string, so join("", "a.txt") is "a.txt" and join("Фото", "a.txt") is
// "Фото/a.txt".
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// "Документы/2024/a.txt" gives "Документы/2024"; a top-level path gives "", the root as join
// expects it.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// "Документы/2024/a.txt" gives "a.txt"; a path without a slash is its own name.
std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `folders` true lists only folders, false only files.
std::vector<std::string> paths_of(const Tree& tree, bool folders) {
  std::vector<std::string> out;
  for (const auto& [path, item] : tree)
    if (item.folder == folders) out.push_back(path);
  return out;
}

// Only files are compared; a folder's digest is never looked at.
bool has_digest(const Tree& tree, const std::string& digest) {
  for (const auto& [path, item] : tree)
    if (!item.folder && item.digest == digest) return true;
  return false;
}

// One run: owns the World and the Ledger, and writes notes and problems into a report owned by the
// caller, which outlives the run in run_seed.
class Run {
 public:
  // Three streams from one seed, kept apart by different xor masks, so draws for the company or
  // the kills never shift the main stream.
  Run(uint64_t seed, RunReport& report)
      : rng_(seed), company_rng_(seed ^ 0xc0a1e5cedULL), kill_rng_(seed ^ 0xdb0c0117ULL), report_(report) {}

  void go(int steps) {
    // A first sync both ways: files on each side before the device starts.
    for (int i = 0; i < 3; ++i) local_write_new();
    // These go to the drive while the device is still down, so its first cycle meets files on both
    // sides.
    for (int i = 0; i < 3; ++i) remote_put();
    // The company's choices and the armed kills come from streams of their
    // own, so a seed keeps the rest of the run it had before they came.
    const bool with_company = company_rng_.chance(60);
    // Company files and a colleague's files exist before the device starts, as the user's own do.
    if (with_company) {
      world_.set_up_company(pick_access());
      note("company: the device's user has " + world_.company()->text());
      for (int i = 0; i < 2; ++i) colleague_put();
      for (int i = 0; i < 2; ++i) company_write_new();
    }
    // From here on watch_device expects the device to stay up unless the run ended it.
    world_.start_device();
    for (int step = 0; step < steps; ++step) {
      // One draw of 0..99 picks the kind: 42 for the computer, 28 for the drive, 12 for user
      // commands and 18 for faults.
      const size_t kind = rng_.below(100);
      if (kind < 42) local_step();
      else if (kind < 70) remote_step();
      else if (kind < 82) user_step();
      else fault_step();
      // Company steps draw from company_rng_ only, 45 in 100 steps on average.
      if (with_company && company_rng_.chance(45)) company_step();
      // About 7 in 100 steps arm a kill at a coming commit, drawn from kill_rng_.
      if (kill_rng_.chance(7)) arm_commit_kill();
      // Watching before and after the random pause of 0..1199 ms ties an unexpected end to the
      // step just noted.
      watch_device();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_.below(1200)));
      watch_device();
    }
    // The invariants cover the company's folders of a member.
    if (with_company && !world_.company_member()) {
      const CompanyAccessSpec access = pick_access();
      world_.set_company_access(access);
      note("company: the device's user joins again with " + access.text());
    }
    watch_device();
    // A kill armed for a commit still to come is one of the faults that end
    // here: the device starts again without it, so the settle's own commands
    // (a restore, a deletion with codes) are not cut off half-way.
    if (armed_) {
      // A gentle stop here is not an armed death, so restart_device clears `armed_` first.
      restart_device(Stop::Gently);
      note("settle: the device starts again without its armed kill");
    }
    // `restore_at_end_` was drawn when the run was built and decides how every pending item is
    // resolved in the settle.
    note("settle: faults end, " + std::string(restore_at_end_ ? "pending items restored" : "pending items deleted on the drive"));
    // Each problem the settle finds is kept in the report after the steps.
    for (auto& problem : settle_and_check(world_, ledger_, restore_at_end_)) report_.problems.push_back(problem);
    // The device's log is attached only to a failing run and only when it has something in it.
    const std::string device_log = platform::testing::read_file(world_.dir() / "device.log");
    if (!report_.problems.empty() && !device_log.empty()) report_.problems.push_back("device log:\n" + device_log);
  }

 private:
  // Each note is one step, so report_.steps.size() is the current step number used in content
  // origins and slow-writer names.
  void note(const std::string& line) { report_.steps.push_back(line); }

  // Ends the device and starts it again without an armed kill.
  enum class Stop { Kill, Gently };
  // `armed_` is cleared before the stop, so a later watch never reads this end as the armed
  // commit.
  void restart_device(Stop stop) {
    armed_ = false;
    expect_running_ = false;
    // Kill ends the process at once, Gently asks it to stop.
    if (stop == Stop::Kill) world_.kill_device();
    else world_.stop_device();
    world_.start_device();
    expect_running_ = true;
    // The new device starts without a pause, and `paused_` follows so the next toggle in user_step
    // turns pause on.
    paused_ = false;
  }

  // The device ends only when the run kills it, or at the commit a kill
  // was armed for; anything else is a crash.
  void watch_device() {
    // A running device needs nothing; otherwise the armed case is handled first.
    if (world_.device_running()) return;
    if (armed_) {
      armed_ = false;
      expect_running_ = true;
      // Dying at the armed commit is the expected end: restart and carry on. An armed device that
      // ended otherwise falls through and counts as a crash, since `expect_running_` is now true.
      if (world_.device_died()) {
        note("fault: the device died at its armed commit; restarted");
        world_.start_device();
        paused_ = false;
        return;
      }
    }
    // Only an end the run did not cause is reported.
    if (!expect_running_) return;
    // The problem names the last step noted, or "start" when there is none.
    report_.problems.push_back("the device ended by itself after: " +
                               (report_.steps.empty() ? std::string("start") : report_.steps.back()));
    // Restarted so the run goes on and later problems still show.
    world_.start_device();
  }

  std::string fresh_content(const std::string& origin) {
    // A quarter of contents are 9000..20999 bytes, the rest 20..419 bytes.
    const size_t size = rng_.chance(25) ? 9000 + rng_.below(12000) : 20 + rng_.below(400);
    // Seed, step number and origin go into the content, so the same call at another step gives
    // another digest.
    return ledger_.make("seed " + std::to_string(report_.seed) + " step " + std::to_string(report_.steps.size()) +
                            " " + origin,
                        size, rng_.next());
  }

  // The sync folder without the company root.
  Tree own_tree() const {
    // Company files live under their own root and have their own steps and records, so the user's
    // own steps leave them out.
    Tree tree = world_.local_tree();
    // The "/" in the prefix keeps a sibling whose name only begins with the root's name.
    std::erase_if(tree, [](const auto& item) {
      return item.first == kCompanyRoot || item.first.starts_with(kCompanyRoot + "/");
    });
    return tree;
  }

  // ---- This computer.

  void local_step() {
    // Of 10 draws: 2 new files, 2 edits, 1 append, 1 file move, 1 folder rename, 1 deletion (a
    // file in 70 of 100), 1 new folder and 1 slow writer.
    switch (rng_.below(10)) {
      case 0: case 1: return local_write_new();
      case 2: case 3: return local_edit(false);
      case 4: return local_edit(true);
      case 5: return local_move_file();
      case 6: return local_rename_folder();
      case 7: return local_delete(rng_.chance(70));
      case 8: return local_mkdir();
      default: return slow_writer();
    }
  }

  // Files about to be put at `paths` where the device keeps a record of the
  // drive's current version (a deletion held for the user, a restore not yet
  // carried out) are new versions of those files: the device sends them over
  // the recorded version, which the drive keeps among its earlier versions,
  // as after an edit. Where the drive moved on since the record, both are
  // kept instead.
  void landing_on(const std::vector<std::string>& paths) {
    // Read before the change, since the write is what replaces the recorded version.
    const auto entries = world_.entries();
    bool recorded = false;
    // The drive is needed when at least one path has a record.
    for (const auto& path : paths) recorded |= entries.count(path) > 0;
    // The drive is read only when it matters: the read meets the faults too.
    if (!recorded) return;
    auto server = world_.server_tree();
    if (!server.ok()) return;
    for (const auto& path : paths) {
      auto there = server->find(path);
      auto entry = entries.find(path);
      // Paths with no file on the drive or no record add nothing to the ledger.
      if (there == server->end() || there->second.folder || entry == entries.end()) continue;
      // Record and drive agree on node and version: the file put here becomes the next version and
      // the drive's current content only needs to stay among earlier versions, which replaced()
      // allows. When they differ nothing is replaced, so both must survive.
      if (entry->second.node_id == there->second.node_id && entry->second.version_id == there->second.version)
        ledger_.replaced(there->second.digest);
    }
  }

  // Names are drawn from fixed lists, so a path often exists already; then this becomes an edit,
  // which replaces the old content instead of overwriting it unrecorded.
  void local_write_new() {
    const std::string path = join(rng_.pick(kFolders), rng_.pick(kFileNames));
    if (own_tree().count(path)) return local_edit(false);
    // Called before the write, while the device's record still shows the version being landed on.
    landing_on({path});
    const std::string text = fresh_content("local new " + path);
    put_file(world_.at(path), text);
    // The ledger now holds that this content must reach both sides.
    ledger_.wrote(text, "local new " + path + " at step " + std::to_string(report_.steps.size()));
    note("local: new " + path);
  }

  // An append keeps the old bytes at the front, yet the whole still has a new digest, so it is a
  // new content like an edit.
  void local_edit(bool append) {
    const auto files = paths_of(own_tree(), false);
    if (files.empty()) return local_write_new();
    const std::string path = rng_.pick(files);
    // Read before the write so its digest can be retired in the ledger.
    const std::string old = platform::testing::read_file(world_.at(path));
    std::string text = fresh_content(std::string(append ? "local append " : "local edit ") + path);
    if (append) text = old + text;
    platform::testing::write_file(world_.at(path), text);
    // The old content may be gone everywhere once replaced; the new one must survive.
    ledger_.replaced(digest_of(old));
    ledger_.wrote(text, std::string(append ? "local append " : "local edit ") + path + " at step " +
                            std::to_string(report_.steps.size()));
    note(std::string("local: ") + (append ? "append to " : "edit ") + path);
  }

  // A move keeps the file's bytes and digest, so the ledger learns nothing new unless the target
  // lands on a recorded file.
  void local_move_file() {
    const Tree local = own_tree();
    const auto files = paths_of(local, false);
    if (files.empty()) return local_write_new();
    const std::string from = rng_.pick(files);
    // Half the moves stay in the same folder (a rename), the others go to a random folder from
    // kFolders.
    const std::string to = join(rng_.chance(50) ? parent_of(from) : rng_.pick(kFolders), rng_.pick(kFileNames));
    // An existing file or folder at the target ends the step without a move.
    if (local.count(to)) return;
    landing_on({to});
    std::error_code ec;
    fs::create_directories(world_.at(to).parent_path(), ec);
    // Errors are noted in the step's line, not reported as problems.
    fs::rename(world_.at(from), world_.at(to), ec);
    note("local: move " + from + " -> " + to + (ec ? " (failed: " + ec.message() + ")" : ""));
  }

  // The folder keeps its parent and gets a name from kFolderNames.
  void local_rename_folder() {
    const Tree local = own_tree();
    const auto folders = paths_of(local, true);
    if (folders.empty()) return local_mkdir();
    const std::string from = rng_.pick(folders);
    const std::string to = join(parent_of(from), rng_.pick(kFolderNames));
    // The step is skipped when the new name is taken.
    if (local.count(to)) return;
    std::vector<std::string> landing;
    for (const auto& [path, item] : local)
      if (!item.folder && path.starts_with(from + "/")) landing.push_back(to + path.substr(from.size()));
    landing_on(landing);
    std::error_code ec;
    fs::rename(world_.at(from), world_.at(to), ec);
    note("local: rename folder " + from + " -> " + to + (ec ? " (failed: " + ec.message() + ")" : ""));
  }

  // `file` true picks among files, false among folders, whose files all go too.
  void local_delete(bool file) {
    const Tree local = own_tree();
    const auto candidates = paths_of(local, !file);
    if (candidates.empty()) return;
    const std::string path = rng_.pick(candidates);
    // One drive read tells which contents had reached it before the deletion.
    auto server = world_.server_tree();
    for (const auto& [p, item] : local) {
      if (item.folder || !(p == path || p.starts_with(path + "/"))) continue;
      // When the drive cannot be read, each content counts as on the drive and must still be
      // there.
      ledger_.deleted_locally(item.digest, !server.ok() || has_digest(*server, item.digest));
    }
    std::error_code ec;
    fs::remove_all(world_.at(path), ec);
    note("local: delete " + std::string(file ? "file " : "folder ") + path);
  }

  // kFolders holds nested folders, so this may make several levels at once, such as
  // "Документы/2024/Проект".
  void local_mkdir() {
    const std::string path = join(rng_.pick(kFolders), rng_.pick(kFolderNames));
    std::error_code ec;
    fs::create_directories(world_.at(path), ec);
    note("local: folder " + path + (ec ? " (failed: " + ec.message() + ")" : ""));
  }

  // Writes a file in parts while the device may already look at it: a new
  // file, or more lines at the end of a log that is already synced. Like a
  // program writing its log, it keeps the file open between the parts: when
  // the device moves the file's folder meanwhile (following a rename on the
  // drive), the later parts go where the file went, and the whole content
  // the ledger records is what the file holds.
  void slow_writer() {
    const Tree local = own_tree();
    // A new name carries the step number, so it is unique in the run.
    std::string path = join(rng_.pick(kFolders), "slow-" + std::to_string(report_.steps.size()) + ".log");
    // Each existing log may take the place of the new name with a chance of 50, and the last one
    // chosen wins, so existing logs are often extended.
    for (const auto& [p, item] : local)
      if (p.ends_with(".log") && rng_.chance(50)) path = p;
    // Empty for a new file; the old text is what the appended part lands on.
    const std::string old = local.count(path) ? platform::testing::read_file(world_.at(path)) : "";
    // 30 in 100 writes add 60000..149999 bytes, the rest 2000..9999.
    const size_t size = rng_.chance(30) ? 60000 + rng_.below(90000) : 2000 + rng_.below(8000);
    const std::string added = ledger_.make("seed " + std::to_string(report_.seed) + " step " +
                                               std::to_string(report_.steps.size()) + " slow writer " + path,
                                           size, rng_.next());
    // 4..11 parts with a pause of 150..499 ms after each, so the device can see the file
    // half-written.
    const size_t parts = 4 + rng_.below(8);
    const auto pause = std::chrono::milliseconds(150 + rng_.below(350));
    std::error_code ec;
    fs::create_directories(world_.at(path).parent_path(), ec);
    // Append mode keeps what is there; the stream stays open through all the parts.
    std::ofstream out(world_.at(path), std::ios::binary | std::ios::app);
    for (size_t i = 0; i < parts; ++i) {
      // Part bounds split the text evenly: 10 bytes in 4 parts give 0, 2, 5, 7, 10, parts of 2, 3,
      // 2 and 3 bytes.
      const size_t from = added.size() * i / parts, to = added.size() * (i + 1) / parts;
      out << added.substr(from, to - from) << std::flush;
      std::this_thread::sleep_for(pause);
    }
    out.close();
    // Registered only when the whole file is written, as the old text with the new one appended.
    if (!old.empty()) ledger_.replaced(digest_of(old));
    ledger_.wrote(old + added, "slow writer " + path + " at step " + std::to_string(report_.steps.size()));
    note("local: slow writer " + path + " (" + std::to_string(parts) + " parts)");
  }

  // ---- The second device.

  void remote_step() {
    // Of 8 draws: 3 uploads, 1 rename, 1 move, 1 folder clash (otherwise an upload, 80 in 100) and
    // 2 deletions (an upload instead 40 in 100).
    switch (rng_.below(8)) {
      case 0: case 1: case 2: return remote_put();
      case 3: return remote_rename();
      case 4: return remote_move();
      case 5: return rng_.chance(20) ? remote_clash() : remote_put();
      default: return rng_.chance(60) ? remote_delete() : remote_put();
    }
  }

  // A folder on the drive under a name a local file may have.
  void remote_clash() {
    // The drive may refuse a folder where a file of that name is; the note says so.
    const std::string folder = rng_.pick(kFolders);
    const std::string name = rng_.pick(kFileNames);
    auto parent = remote_folder(folder);
    // An empty folder means the root, where remote_folder answers no id; elsewhere no id means it
    // failed.
    if (!folder.empty() && !parent) return;
    auto made = world_.other().create_folder(name, parent);
    note("drive: folder named like a file " + join(folder, name) + (made.ok() ? "" : " refused"));
  }

  // Asks create_folder for each name of `folder` in turn and descends into the id it answers; the
  // root gives no id, and so does any refused call.
  std::optional<int64_t> remote_folder(const std::string& folder) {
    std::optional<int64_t> parent;
    if (folder.empty()) return parent;
    std::stringstream parts(folder);
    std::string name;
    while (std::getline(parts, name, '/')) {
      auto made = world_.other().create_folder(name, parent);
      if (!made.ok()) return std::nullopt;
      parent = made->id;
    }
    return parent;
  }

  void remote_put() {
    // The drive is read first to decide between a new version and a new file; an unreadable drive
    // ends the step.
    auto server = world_.server_tree();
    if (!server.ok()) return;
    const auto files = paths_of(*server, false);
    // With files on the drive, 60 in 100 uploads replace one of them.
    const bool replace = !files.empty() && rng_.chance(60);
    const std::string path = replace ? rng_.pick(files) : join(rng_.pick(kFolders), rng_.pick(kFileNames));
    auto existing = server->find(path);
    // A folder at the path ends the step without an upload.
    if (existing != server->end() && existing->second.folder) return;
    const std::string text = fresh_content("drive put " + path);
    // The upload is sent from a scratch file in the world's folder, written again each time.
    const fs::path scratch = world_.dir() / "upload";
    platform::testing::write_file(scratch, text);
    api::UploadRequest request;
    const std::string folder = parent_of(path);
    if (!folder.empty()) {
      request.parent_id = remote_folder(folder);
      if (!request.parent_id) return note("drive: put " + path + " (no folder)");
    }
    request.name = name_of(path);
    request.local_file = scratch;
    request.sha256 = digest_of(text);
    // A new version names the version it replaces; a new file asks that nothing be there yet.
    if (existing != server->end()) request.base_version = existing->second.version;
    else request.if_absent = true;
    auto uploaded = world_.other().upload(request);
    bool landed = uploaded.ok();
    if (!landed) {
      // A cut answer may hide an upload that was carried out.
      auto after = world_.server_tree();
      landed = after.ok() && after->count(path) && after->at(path).digest == request.sha256;
    }
    if (!landed) return note("drive: put " + path + " refused (" + uploaded.error().display_text() + ")");
    // The content the upload replaced need not survive; the uploaded one must.
    if (existing != server->end()) ledger_.replaced(existing->second.digest);
    ledger_.wrote(text, "drive put " + path + " at step " + std::to_string(report_.steps.size()));
    // Under a name the device never syncs it stays on the drive only.
    if (!synced_path(path)) ledger_.hidden_on_drive(request.sha256);
    note("drive: put " + path + (existing != server->end() ? " (new version)" : ""));
  }

  void remote_rename() {
    // Any node may be renamed, file or folder, keeping its parent.
    auto server = world_.server_tree();
    if (!server.ok() || server->empty()) return;
    std::vector<std::string> paths;
    for (const auto& [path, item] : *server) paths.push_back(path);
    const std::string from = rng_.pick(paths);
    const bool folder = server->at(from).folder;
    // Now and then a name the device never syncs.
    const std::string name = rng_.chance(8)  ? (folder ? "Архив.tmp" : "черновик.tmp")
                             : folder        ? rng_.pick(kFolderNames)
                                             : rng_.pick(kFileNames);
    auto done = world_.other().rename_node(server->at(from).node_id, name);
    // Only a rename the drive accepted to a name the device never syncs changes what must reach
    // the computer.
    if (done.ok() && !synced_path(name)) {
      // What had not reached the computer yet never will under that name.
      const Tree local = world_.local_tree();
      // Digests of the files already on the computer; those have arrived and stay required there.
      std::set<std::string> here;
      for (const auto& [path, item] : local)
        if (!item.folder) here.insert(item.digest);
      // Each file under the renamed node whose content is not on the computer yet stays on the
      // drive only.
      for (const auto& [path, item] : *server)
        if (!item.folder && (path == from || path.starts_with(from + "/")) && !here.count(item.digest))
          ledger_.hidden_on_drive(item.digest);
    }
    note("drive: rename " + from + " -> " + name + (done.ok() ? "" : " refused"));
  }

  void remote_move() {
    // Only files are moved, keeping their name, into a folder drawn from kFolders and made when
    // missing.
    auto server = world_.server_tree();
    if (!server.ok()) return;
    const auto files = paths_of(*server, false);
    if (files.empty()) return;
    const std::string from = rng_.pick(files);
    const std::string folder = rng_.pick(kFolders);
    // A move within the same folder is skipped.
    if (folder == parent_of(from)) return;
    auto parent = remote_folder(folder);
    if (!folder.empty() && !parent) return;
    auto done = world_.other().move_node(server->at(from).node_id, name_of(from), parent);
    note("drive: move " + from + " -> " + join(folder, name_of(from)) + (done.ok() ? "" : " refused"));
  }

  // What a deletion of `path` on the drive took: every content there when
  // it began. The deletion takes several requests, and the device may send a
  // newer content into the place meanwhile; the deletion then takes that
  // too, and the device rightly moves its copy to the trash. Whether a
  // content reached the drive at all the server's content store tells.
  void deleted_on_drive(const Tree& before, const Tree& local, const std::string& path) {
    // True for `path` itself and anything below it.
    auto under = [&](const std::string& p) { return p == path || p.starts_with(path + "/"); };
    // `before` is the drive as read before the deletion began.
    for (const auto& [p, item] : before)
      if (!item.folder && under(p)) ledger_.deleted_on_drive(item.digest);
    for (const auto& [p, item] : local) {
      if (item.folder || !under(p) || item.digest.size() < 2) continue;
      // Only local contents the server stores may have been sent and taken by the deletion.
      if (world_.server().stores_content(item.digest)) ledger_.deleted_on_drive_if_sent(item.digest);
    }
  }

  // Deletes any drive node as the second device, through a confirmation completed by the password
  // and then the mailed code.
  void remote_delete() {
    auto server = world_.server_tree();
    if (!server.ok() || server->empty()) return;
    std::vector<std::string> paths;
    for (const auto& [path, item] : *server) paths.push_back(path);
    const std::string path = rng_.pick(paths);
    const int64_t id = server->at(path).node_id;
    const api::ApiClient& other = world_.other();
    auto created = other.create_confirmation({id});
    bool completed = false;
    if (created.ok()) {
      const std::string cid = (*created)["id"];
      auto by_password = other.submit_factor(cid, "password", world_.password());
      std::string code;
      // The mailed code is read through the world's admin command for the user's address, after
      // the password was accepted.
      if (by_password.ok() && world_.admin({"last-mail-code", world_.email()}, &code)) {
        auto by_mail = other.submit_factor(cid, "email", code);
        // The deletion completed when the mail factor's answer reports the state "completed".
        completed = by_mail.ok() && (*by_mail)["state"] == "completed";
      }
    }
    auto after = world_.server_tree();
    // A path gone from the drive counts as deleted even when an answer was cut.
    if (after.ok() && !after->count(path)) completed = true;
    if (!completed) return note("drive: delete " + path + " did not complete");
    // The drive tree from before the deletion and the computer's tree now decide what the ledger
    // learns.
    deleted_on_drive(*server, world_.local_tree(), path);
    note("drive: delete " + path);
  }

  // ---- The company's folders: the device's user changing them on the
  // computer (where the access may forbid sending anything), a colleague
  // changing them on the drive, the access changing.

  CompanyAccessSpec pick_access() {
    // Of 10 draws: 3 make all company folders read-only, 4 make "Архив" or "Отдел" read-only, half
    // and half, and 3 keep the default access.
    CompanyAccessSpec access;
    const size_t kind = company_rng_.below(10);
    if (kind < 3) access.readonly_all = true;
    else if (kind < 7) access.readonly_folders.insert(company_rng_.chance(50) ? "Архив" : "Отдел");
    return access;
  }

  void company_step() {
    // Of 20 draws: 9 change company files on the computer, 9 let the colleague act on the drive, 2
    // change the access.
    const size_t kind = company_rng_.below(20);
    if (kind < 9) return company_local_step();
    if (kind < 18) return colleague_step();
    // A member leaves in a quarter of those; otherwise, and always for a non-member, a newly drawn
    // access is set.
    if (world_.company_member() && company_rng_.chance(25)) {
      world_.remove_from_company();
      return note("company: the device's user leaves the company");
    }
    const CompanyAccessSpec access = pick_access();
    world_.set_company_access(access);
    note("company: access becomes " + access.text());
  }

  // `rel` is relative to the company root on the computer.
  fs::path company_at(const std::string& rel) const { return world_.company_root() / rel; }

  // Whether the company file at `rel` has, as the drive's current version,
  // what the device recorded, and a file put there now replaces it (only
  // where the device may change the drive).
  void company_landing_on(const std::vector<std::string>& paths) {
    // Mirrors landing_on for the company tree; only paths the device may change on the drive
    // count, since elsewhere nothing is sent over the recorded version.
    const auto entries = world_.company_entries();
    bool recorded = false;
    // True when at least one path is both recorded and changeable.
    for (const auto& path : paths) recorded |= entries.count(path) > 0 && world_.company_changeable(path);
    if (!recorded) return;
    auto server = world_.company_server_tree();
    if (!server.ok()) return;
    for (const auto& path : paths) {
      auto there = server->find(path);
      auto entry = entries.find(path);
      if (there == server->end() || there->second.folder || entry == entries.end() ||
          !world_.company_changeable(path))
        continue;
      // Record and drive agree: the drive's current content becomes an earlier version, so
      // replaced() applies.
      if (entry->second.node_id == there->second.node_id && entry->second.version_id == there->second.version)
        ledger_.replaced(there->second.digest);
    }
  }

  void company_local_step() {
    // Of 10 draws: 3 new files, 2 edits (an append 30 in 100), 1 move, 1 deletion (a file 75 in
    // 100), 1 new folder and 2 plain edits.
    switch (company_rng_.below(10)) {
      case 0: case 1: case 2: return company_write_new();
      case 3: case 4: return company_edit(company_rng_.chance(30));
      case 5: return company_move_file();
      case 6: return company_delete(company_rng_.chance(75));
      case 7: {
        const std::string path = join(company_rng_.pick(kCompanyFolders), company_rng_.pick(kFolderNames));
        std::error_code ec;
        fs::create_directories(company_at(path), ec);
        return note("company local: folder " + path);
      }
      default: return company_edit(false);
    }
  }

  std::string company_content(const std::string& origin) {
    // A fifth of company contents are 9000..17999 bytes, the rest 20..319 bytes.
    const size_t size = company_rng_.chance(20) ? 9000 + company_rng_.below(9000) : 20 + company_rng_.below(300);
    return ledger_.make("seed " + std::to_string(report_.seed) + " step " + std::to_string(report_.steps.size()) +
                            " " + origin,
                        size, company_rng_.next());
  }

  void company_write_new() {
    const std::string path = join(company_rng_.pick(kCompanyFolders), company_rng_.pick(kFileNames));
    // An existing file is edited instead, as in local_write_new.
    if (world_.company_local_tree().count(path)) return company_edit(false);
    company_landing_on({path});
    const std::string text = company_content("company local new " + path);
    put_file(company_at(path), text);
    ledger_.wrote(text, "company local new " + path + " at step " + std::to_string(report_.steps.size()));
    note("company local: new " + path);
  }

  void company_edit(bool append) {
    // With no company files an edit becomes a new file.
    const auto files = paths_of(world_.company_local_tree(), false);
    if (files.empty()) return company_write_new();
    const std::string path = company_rng_.pick(files);
    const std::string old = platform::testing::read_file(company_at(path));
    std::string text = company_content(std::string(append ? "company local append " : "company local edit ") + path);
    if (append) text = old + text;
    platform::testing::write_file(company_at(path), text);
    // Retired before the new content is registered, as in local_edit.
    ledger_.replaced(digest_of(old));
    ledger_.wrote(text, std::string(append ? "company local append " : "company local edit ") + path + " at step " +
                            std::to_string(report_.steps.size()));
    note(std::string("company local: ") + (append ? "append to " : "edit ") + path);
  }

  void company_move_file() {
    const Tree local = world_.company_local_tree();
    const auto files = paths_of(local, false);
    if (files.empty()) return company_write_new();
    const std::string from = company_rng_.pick(files);
    // Half the moves stay in the file's folder, the others go anywhere in kCompanyFolders, the
    // root included.
    const std::string to = join(company_rng_.chance(50) ? parent_of(from) : company_rng_.pick(kCompanyFolders),
                                company_rng_.pick(kFileNames));
    // A taken target ends the step.
    if (local.count(to)) return;
    company_landing_on({to});
    std::error_code ec;
    fs::create_directories(company_at(to).parent_path(), ec);
    fs::rename(company_at(from), company_at(to), ec);
    note("company local: move " + from + " -> " + to + (ec ? " (failed: " + ec.message() + ")" : ""));
  }

  void company_delete(bool file) {
    // Works like local_delete on the company tree, reading the company drive.
    const Tree local = world_.company_local_tree();
    const auto candidates = paths_of(local, !file);
    if (candidates.empty()) return;
    const std::string path = company_rng_.pick(candidates);
    auto server = world_.company_server_tree();
    for (const auto& [p, item] : local) {
      if (item.folder || !(p == path || p.starts_with(path + "/"))) continue;
      // An unreadable drive makes each content count as on the drive.
      ledger_.deleted_locally(item.digest, !server.ok() || has_digest(*server, item.digest));
    }
    std::error_code ec;
    fs::remove_all(company_at(path), ec);
    note("company local: delete " + std::string(file ? "file " : "folder ") + path);
  }

  void colleague_step() {
    // Of 8 draws: 4 uploads, 1 rename, 1 move and 2 deletions (an upload instead 40 in 100).
    switch (company_rng_.below(8)) {
      case 0: case 1: case 2: case 3: return colleague_put();
      case 4: return colleague_rename();
      case 5: return colleague_move();
      default: return company_rng_.chance(60) ? colleague_delete() : colleague_put();
    }
  }

  // The company folder at `folder`, made where missing; none at the root
  // (where the colleague makes nothing either) or when refused.
  std::optional<int64_t> company_folder(const std::string& folder) {
    // Existing folders on the drive are used as found; a missing one is made only under a folder
    // already known, so a missing top-level folder, or the empty root, gives no id.
    std::optional<int64_t> parent;
    std::stringstream parts(folder);
    std::string name;
    auto server = world_.company_server_tree();
    if (!server.ok()) return std::nullopt;
    std::string path;
    while (std::getline(parts, name, '/')) {
      path = join(path, name);
      // The found node is used only when it is a folder.
      if (auto known = server->find(path); known != server->end() && known->second.folder) {
        parent = known->second.node_id;
        continue;
      }
      if (!parent) return std::nullopt;
      auto made = world_.colleague().create_folder(name, parent);
      if (!made.ok()) return std::nullopt;
      parent = made->id;
    }
    return parent;
  }

  void colleague_put() {
    auto server = world_.company_server_tree();
    if (!server.ok()) return;
    std::vector<std::string> files;
    // Only files below the top level are replaced, the same ones colleague_changeable offers.
    for (const auto& [path, item] : *server)
      if (!item.folder && path.find('/') != std::string::npos) files.push_back(path);
    const bool replace = !files.empty() && company_rng_.chance(55);
    std::string folder = company_rng_.pick(kCompanyFolders);
    // The root gets nothing from the colleague, so a drawn root becomes "Общее".
    if (folder.empty()) folder = "Общее";
    const std::string path = replace ? company_rng_.pick(files) : join(folder, company_rng_.pick(kFileNames));
    auto existing = server->find(path);
    if (existing != server->end() && existing->second.folder) return;
    const std::string text = company_content("colleague put " + path);
    const fs::path scratch = world_.dir() / "colleague-upload";
    platform::testing::write_file(scratch, text);
    api::UploadRequest request;
    // The parent is resolved as in company_folder; no id means the step is noted and ends.
    request.parent_id = company_folder(parent_of(path));
    if (!request.parent_id) return note("colleague: put " + path + " (no folder)");
    request.name = name_of(path);
    request.local_file = scratch;
    request.sha256 = digest_of(text);
    if (existing != server->end()) request.base_version = existing->second.version;
    else request.if_absent = true;
    auto uploaded = world_.colleague().upload(request);
    bool landed = uploaded.ok();
    // A cut answer may hide an upload that was carried out, so the drive is read again.
    if (!landed) {
      auto after = world_.company_server_tree();
      landed = after.ok() && after->count(path) && after->at(path).digest == request.sha256;
    }
    if (!landed) return note("colleague: put " + path + " refused (" + uploaded.error().display_text() + ")");
    // The ledger learns as in remote_put, but a company name is never one the device skips.
    if (existing != server->end()) ledger_.replaced(existing->second.digest);
    ledger_.wrote(text, "colleague put " + path + " at step " + std::to_string(report_.steps.size()));
    note("colleague: put " + path + (existing != server->end() ? " (new version)" : ""));
  }

  // Nodes below the top-level folders, which only the administrator changes.
  std::vector<std::string> colleague_changeable(const Tree& server, bool files_only) {
    // Paths with a slash are below the top-level folders; `files_only` drops folders.
    std::vector<std::string> out;
    for (const auto& [path, item] : server)
      if (path.find('/') != std::string::npos && (!files_only || !item.folder)) out.push_back(path);
    return out;
  }

  void colleague_rename() {
    auto server = world_.company_server_tree();
    if (!server.ok()) return;
    const auto paths = colleague_changeable(*server, false);
    if (paths.empty()) return;
    const std::string from = company_rng_.pick(paths);
    const bool folder = server->at(from).folder;
    // A folder gets a folder name, a file a file name, keeping its parent.
    const std::string name = folder ? company_rng_.pick(kFolderNames) : company_rng_.pick(kFileNames);
    auto done = world_.colleague().rename_node(server->at(from).node_id, name);
    note("colleague: rename " + from + " -> " + name + (done.ok() ? "" : " refused"));
  }

  void colleague_move() {
    auto server = world_.company_server_tree();
    if (!server.ok()) return;
    const auto files = colleague_changeable(*server, true);
    if (files.empty()) return;
    const std::string from = company_rng_.pick(files);
    const std::string folder = company_rng_.pick(kCompanyFolders);
    // The root is skipped, as is the file's own folder.
    if (folder.empty() || folder == parent_of(from)) return;
    // The target folder must exist or be made under a known folder.
    auto parent = company_folder(folder);
    if (!parent) return;
    auto done = world_.colleague().move_node(server->at(from).node_id, name_of(from), parent);
    note("colleague: move " + from + " -> " + join(folder, name_of(from)) + (done.ok() ? "" : " refused"));
  }

  void colleague_delete() {
    // Deletes a node below the top level as the colleague, through the same two factors as
    // remote_delete with the colleague's password and address.
    auto server = world_.company_server_tree();
    if (!server.ok()) return;
    const auto paths = colleague_changeable(*server, false);
    if (paths.empty()) return;
    const std::string path = company_rng_.pick(paths);
    const api::ApiClient& colleague = world_.colleague();
    auto created = colleague.create_confirmation({server->at(path).node_id});
    bool completed = false;
    if (created.ok()) {
      const std::string cid = (*created)["id"];
      auto by_password = colleague.submit_factor(cid, "password", world_.colleague_password());
      std::string code;
      if (by_password.ok() && world_.admin({"last-mail-code", world_.colleague_email()}, &code)) {
        auto by_mail = colleague.submit_factor(cid, "email", code);
        completed = by_mail.ok() && (*by_mail)["state"] == "completed";
      }
    }
    auto after = world_.company_server_tree();
    // A vanished path counts as deleted even when an answer was cut.
    if (after.ok() && !after->count(path)) completed = true;
    if (!completed) return note("colleague: delete " + path + " did not complete");
    // The company's drive tree before the deletion and its computer tree now update the ledger.
    deleted_on_drive(*server, world_.company_local_tree(), path);
    note("colleague: delete " + path);
  }

  // ---- The user's commands.

  void user_step() {
    // Of 5 draws: 1 toggles pause, 2 resolve a pending item or sync when none, and 2 ask for a
    // sync.
    switch (rng_.below(5)) {
      case 0: {
        // The flag flips whether or not the call succeeds; its answer is not checked.
        paused_ = !paused_;
        (void)world_.call("pause", {{"paused", paused_}});
        return note(std::string("user: pause ") + (paused_ ? "on" : "off"));
      }
      case 1: case 2: {
        auto state = world_.call("state");
        if (!state.ok()) return;
        // Pending items come from the status as displayed paths.
        const auto pending = pending_paths(*state);
        if (pending.empty()) {
          (void)world_.call("sync_now");
          return note("user: sync now");
        }
        // One pending path picked by index from the sorted set.
        const std::string path = *std::next(pending.begin(), static_cast<long>(rng_.below(pending.size())));
        if (rng_.chance(50)) {
          (void)world_.call("restore", {{"paths", Json::array({path})}});
          return note("user: restore " + path);
        }
        // Company paths are displayed under the company root; stripping "root/" gives the path the
        // company drive uses.
        const bool in_company = path.starts_with(kCompanyRoot + "/");
        const std::string rel = in_company ? path.substr(kCompanyRoot.size() + 1) : path;
        auto server = in_company ? world_.company_server_tree() : world_.server_tree();
        if (server.ok()) {
          // Every drive content under the path may be gone everywhere once the user deletes it, so
          // each is retired before the deletion.
          for (const auto& [p, item] : *server)
            if (!item.folder && (p == rel || p.starts_with(rel + "/"))) ledger_.replaced(item.digest);
        }
        // A failure's text goes into the note; the step goes on either way.
        auto failed = delete_on_drive_with_codes(world_, {path});
        return note("user: delete on the drive " + path + (failed ? " (" + *failed + ")" : ""));
      }
      default:
        (void)world_.call("sync_now");
        return note("user: sync now");
    }
  }

  // ---- Faults.

  void fault_step() {
    // Of 6 draws: 2 make 1..3 requests under a prefix answer 500 or 503, 2 drop 1..2 such
    // requests, 1 kills and restarts the device and 1 restarts the server.
    switch (rng_.below(6)) {
      case 0: case 1: {
        const std::string prefix = rng_.pick(kFaultPrefixes);
        const std::string status = std::to_string(rng_.chance(50) ? 500 : 503);
        const std::string count = std::to_string(1 + rng_.below(3));
        world_.admin({"fail", prefix, status, count});
        return note("fault: fail " + prefix + " " + status + " x" + count);
      }
      case 2: case 3: {
        const std::string prefix = rng_.pick(kFaultPrefixes);
        const std::string count = std::to_string(1 + rng_.below(2));
        world_.admin({"drop", prefix, count});
        return note("fault: drop " + prefix + " x" + count);
      }
      case 4: {
        restart_device(Stop::Kill);
        return note("fault: kill -9 and restart the device");
      }
      default:
        world_.restart_server();
        return note("fault: restart the server");
    }
  }

  // A crash at a database write: kill -9, then a start that dies just
  // before one of its next commits (a record written after a change on the
  // disk, a cursor, a setting).
  void arm_commit_kill() {
    // The kill lands 1..40 commits after the ones the device has done so far.
    const uint64_t later = 1 + kill_rng_.below(40);
    // Cleared before the kill so the end is never reported as a crash.
    expect_running_ = false;
    world_.kill_device();
    DeviceStart start;
    // Counted from the commits done so far, so the death comes that many commits after this start.
    start.kill_at_commit = world_.commits() + later;
    world_.start_device(start);
    // Set after the start, so watch_device reads the next end as the armed death.
    armed_ = true;
    paused_ = false;
    note("fault: kill -9, restart to die before commit " + std::to_string(later) + " from now");
  }

  // Main stream for every choice outside the company and the kills.
  Rng rng_;
  Rng company_rng_;
  Rng kill_rng_;
  // Owned by run_seed, which returns it after the run.
  RunReport& report_;
  World world_;
  Ledger ledger_;
  // Mirrors the last pause command, so the next toggle flips it.
  bool paused_ = false;
  // False only while the run itself ends the device.
  bool expect_running_ = true;
  bool armed_ = false;  // the device dies at a commit of its own
  // Members start in declaration order, so rng_ is already seeded; this is its first draw, taken
  // before any step.
  bool restore_at_end_ = rng_.chance(50);
};

}  // namespace

// The seed, then each step with its number, then each problem on its own line.
std::string RunReport::text() const {
  std::ostringstream out;
  out << "seed " << seed << "\n";
  for (size_t i = 0; i < steps.size(); ++i) out << "  " << i << ": " << steps[i] << "\n";
  for (const auto& problem : problems) out << "PROBLEM: " << problem << "\n";
  return out.str();
}

// A run builds its world on construction and runs all `steps` steps and the settle in go().
RunReport run_seed(uint64_t seed, int steps) {
  RunReport report;
  report.seed = seed;
  Run run(seed, report);
  run.go(steps);
  return report;
}

// An unset variable gives no seeds; empty items are skipped, so "1,,2" gives 1 and 2, and a
// non-number gives 0 under strtoull.
std::vector<uint64_t> seeds_from_env(const char* name) {
  std::vector<uint64_t> seeds;
  const char* text = std::getenv(name);
  if (!text) return seeds;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (!item.empty()) seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  return seeds;
}

}  // namespace korvel::faults

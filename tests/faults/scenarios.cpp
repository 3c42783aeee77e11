#include "scenarios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "backup_safe.h"
#include "invariants.h"
#include "platform/file_info.h"
#include "platform/test_support.h"
#include "world.h"

namespace korvel::faults {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kCountingPass = 1000000000;

void put_local(World& world, Ledger& ledger, const std::string& path, size_t size) {
  const std::string text = ledger.make("local " + path, size, std::hash<std::string>()(path) + size);
  std::error_code ec;
  fs::create_directories(world.at(path).parent_path(), ec);
  platform::testing::write_file(world.at(path), text);
  ledger.wrote(text, "local " + path);
}

void edit_local(World& world, Ledger& ledger, const std::string& path, size_t size) {
  ledger.replaced(digest_of(platform::testing::read_file(world.at(path))));
  const std::string text = ledger.make("local edit " + path, size, std::hash<std::string>()(path) * 3 + size);
  platform::testing::write_file(world.at(path), text);
  ledger.wrote(text, "local edit " + path);
}

std::optional<int64_t> drive_folder(World& world, const std::string& folder) {
  std::optional<int64_t> parent;
  std::stringstream parts(folder);
  std::string name;
  while (std::getline(parts, name, '/')) {
    auto made = world.other().create_folder(name, parent);
    if (!made.ok()) throw std::runtime_error("drive folder " + folder + ": " + made.error().display_text());
    parent = made->id;
  }
  return parent;
}

// Sends `text` (written to `scratch`) as `path` in the folder `parent` for
// `who`: a new version of the file `tree` shows there, whose content the
// ledger then counts as knowingly replaced, or a new file.
void send_version(const api::ApiClient& client, const Tree& tree, Ledger& ledger, const std::string& path,
                  std::optional<int64_t> parent, const fs::path& scratch, const std::string& text,
                  const std::string& who) {
  api::UploadRequest request;
  request.parent_id = parent;
  request.name = path.substr(path.rfind('/') + 1);
  request.local_file = scratch;
  request.sha256 = digest_of(text);
  std::optional<std::string> replaced;
  if (auto it = tree.find(path); it != tree.end()) {
    request.base_version = it->second.version;
    replaced = it->second.digest;
  } else {
    request.if_absent = true;
  }
  auto uploaded = client.upload(request);
  if (!uploaded.ok()) throw std::runtime_error(who + " put " + path + ": " + uploaded.error().display_text());
  if (replaced) ledger.replaced(*replaced);
  ledger.wrote(text, who + " " + path);
}

void put_drive(World& world, Ledger& ledger, const std::string& path, size_t size) {
  const std::string text = ledger.make("drive " + path, size, std::hash<std::string>()(path) + 7 * size);
  const fs::path scratch = world.dir() / "upload";
  platform::testing::write_file(scratch, text);
  auto tree = world.server_tree();
  if (!tree.ok()) throw std::runtime_error(tree.error());
  const auto slash = path.rfind('/');
  const std::optional<int64_t> parent =
      slash == std::string::npos ? std::nullopt : drive_folder(world, path.substr(0, slash));
  send_version(world.other(), *tree, ledger, path, parent, scratch, text, "drive");
}

int64_t drive_id(World& world, const std::string& path) {
  auto tree = world.server_tree();
  if (!tree.ok() || !tree->count(path)) throw std::runtime_error("not on the drive: " + path);
  return tree->at(path).node_id;
}

// The company's side: files the user writes in the company root, and a
// colleague's uploads into the company's folders.
void put_company_local(World& world, Ledger& ledger, const std::string& path, size_t size) {
  put_local(world, ledger, World::product_company_folder() + "/" + path, size);
}

void edit_company_local(World& world, Ledger& ledger, const std::string& path, size_t size) {
  edit_local(world, ledger, World::product_company_folder() + "/" + path, size);
}

void put_colleague(World& world, Ledger& ledger, const std::string& path, size_t size) {
  const std::string text = ledger.make("colleague " + path, size, std::hash<std::string>()(path) + 5 * size);
  const fs::path scratch = world.dir() / "colleague-upload";
  platform::testing::write_file(scratch, text);
  auto tree = world.company_server_tree();
  if (!tree.ok()) throw std::runtime_error(tree.error());
  const auto slash = path.rfind('/');
  std::optional<int64_t> parent;
  std::string folder;
  std::stringstream parts(path.substr(0, slash));
  for (std::string name; std::getline(parts, name, '/');) {
    folder = folder.empty() ? name : folder + "/" + name;
    if (auto known = tree->find(folder); known != tree->end()) {
      parent = known->second.node_id;
      continue;
    }
    auto made = world.colleague().create_folder(name, parent);
    if (!made.ok()) throw std::runtime_error("company folder " + folder + ": " + made.error().display_text());
    parent = made->id;
  }
  send_version(world.colleague(), *tree, ledger, path, parent, scratch, text, "colleague");
}

// The second device edits `path` while this one runs; an edit the drive
// refuses (the device sent a version meanwhile) is simply not made.
void keep_editing(World& world, Ledger& ledger, const std::string& path, size_t size) {
  try {
    put_drive(world, ledger, path, size);
  } catch (const std::runtime_error&) {
  }
}

// The digest of a local file, or none while it is not there (the device may
// be moving it this very moment).
std::optional<std::string> local_digest(World& world, const std::string& path) {
  std::ifstream in(world.at(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return digest_of(text.str());
}

// The user settles the conflict of `path` with `keep` through the device's
// commands, as the window's card does. The content not kept is counted as
// set aside before the call, since a kill may stop it after any step.
void settle(World& world, Ledger& ledger, const std::string& path, const std::string& keep) {
  auto listed = world.call("conflicts_list");
  if (!listed.ok()) return;
  for (const Json& pair : *listed) {
    if (pair.value("path", "") != path) continue;
    const std::string copy = pair.value("copy", "");
    if (keep != "both") {
      const std::optional<std::string> not_kept = local_digest(world, keep == "mine" ? path : copy);
      if (!not_kept) return;
      ledger.kept_as_version(*not_kept, path);
    }
    (void)world.call("conflict_resolve", {{"path", path}, {"copy", copy}, {"keep", keep}});
    return;
  }
}

// Every content the drive keeps for the file at `path`: each version of its
// node, the current one included.
std::set<std::string> drive_versions(World& world, const std::string& path) {
  std::set<std::string> digests;
  auto tree = world.server_tree();
  if (!tree.ok() || !tree->count(path)) return digests;
  int64_t last = 0;
  for (const auto& [name, item] : *tree) last = std::max(last, item.version.value_or(0));
  for (int64_t version = 1; version <= last; ++version) {
    std::string content;
    auto got = world.other().download_to(tree->at(path).node_id, version, [&](std::string_view chunk) {
      content += chunk;
      return true;
    });
    if (got.ok()) digests.insert(digest_of(content));
  }
  return digests;
}

// What the drive must still hold of the contents conflicts were settled
// without: each among the versions of its file, or current somewhere.
std::vector<std::string> set_aside_problems(World& world, const Ledger& ledger) {
  std::vector<std::string> problems;
  auto tree = world.server_tree();
  if (!tree.ok()) return {tree.error()};
  std::set<std::string> current;
  for (const auto& [path, item] : *tree) current.insert(item.digest);
  for (const auto& [digest, path] : ledger.set_aside()) {
    if (current.count(digest) || drive_versions(world, path).count(digest)) continue;
    problems.push_back("settled away from " + path + " and gone from its versions on the drive: " + digest.substr(0, 12));
  }
  return problems;
}

// ---- Folders left out of the computer and taken back while both sides
// change them.

constexpr char kLeftOut[] = "Проекты";

// The device's part: a cycle on the scenario's changes; «Проекты» left out
// while the second device adds to it and edits it, and «Фото» asked to be
// left out too (refused while its edit is not sent yet); then both taken
// back. A device the sweep killed is started again, as the user would, and
// the choice is taken back there.
void left_out_phase(World& world, Ledger& ledger) {
  auto up = [&] { return world.device_running() && !world.device_died(); };
  if (up() && world.sync_now()) {
    (void)world.call("selective_set", {{"excluded", {kLeftOut, "Фото"}}});
    (void)world.call("selective_set", {{"excluded", {kLeftOut}}});
  }
  // The second device goes on whatever became of this one.
  put_drive(world, ledger, std::string(kLeftOut) + "/2024/новый.txt", 700);
  put_drive(world, ledger, std::string(kLeftOut) + "/план.txt", 260);
  if (up()) (void)world.sync_now();
  put_drive(world, ledger, std::string(kLeftOut) + "/план.txt", 270);
  if (up()) (void)world.call("selective_set", {{"excluded", Json::array()}});
  if (up()) (void)world.sync_now();
  if (!up()) world.start_device();
  (void)world.call("selective_set", {{"excluded", Json::array()}});
}

// Nothing of the folder was held as a deletion nor deleted on the drive.
std::vector<std::string> left_out_problems(World& world, Ledger&) {
  std::vector<std::string> problems;
  auto tree = world.server_tree();
  if (!tree.ok()) return {tree.error()};
  for (const char* path : {"Проекты/план.txt", "Проекты/2024/отчёт.txt", "Проекты/2024/новый.txt"}) {
    if (!tree->count(path)) problems.push_back("gone from the drive: " + std::string(path));
  }
  auto recent = world.call("recent");
  if (!recent.ok()) return problems;
  for (const Json& event : *recent) {
    if (event.value("action", "") == "held") problems.push_back("held: " + event.value("path", ""));
  }
  return problems;
}

// Runs the device until both sides agree, then stops it.
void synced(World& world, Ledger& ledger) {
  world.start_device();
  auto done = converge(world);
  if (!done.converged) throw std::runtime_error("the scenario's start did not converge: " + done.status.dump());
  (void)ledger;
  world.stop_device();
}

std::vector<Scenario> make_scenarios() {
  std::vector<Scenario> all;
  all.push_back({"upload_first", [](World&, Ledger&) {},
                 [](World& w, Ledger& l) {
                   put_local(w, l, "a.txt", 300);
                   put_local(w, l, "Документы/план.txt", 120);
                   put_local(w, l, "Документы/2024/отчёт.docx", 9000);
                 },
                 {}, true});
  all.push_back({"download_first", [](World&, Ledger&) {},
                 [](World& w, Ledger& l) {
                   put_drive(w, l, "b.txt", 200);
                   put_drive(w, l, "Фото/лето/снимок.bin", 9000);
                   put_drive(w, l, "Фото/список.txt", 50);
                 },
                 {}, true});
  all.push_back({"both_first", [](World&, Ledger&) {},
                 [](World& w, Ledger& l) {
                   put_local(w, l, "общий.txt", 100);
                   put_drive(w, l, "общий.txt", 140);
                   put_local(w, l, "свой.txt", 80);
                   put_drive(w, l, "Папка/чужой.txt", 90);
                 },
                 {}, true});
  all.push_back({"move",
                 [](World& w, Ledger& l) {
                   put_local(w, l, "a.txt", 100);
                   put_local(w, l, "b.txt", 110);
                   put_local(w, l, "Старая/c.txt", 120);
                   put_local(w, l, "Вторая/d.txt", 130);
                   synced(w, l);
                 },
                 [](World& w, Ledger&) {
                   fs::rename(w.at("a.txt"), w.at("a2.txt"));
                   fs::create_directories(w.at("Новая"));
                   fs::rename(w.at("b.txt"), w.at("Новая/b.txt"));
                   if (!w.other().rename_node(drive_id(w, "Старая"), "Переименована").ok())
                     throw std::runtime_error("drive rename");
                   if (!w.other().move_node(drive_id(w, "Вторая/d.txt"), "d.txt", std::nullopt).ok())
                     throw std::runtime_error("drive move");
                 },
                 {}, true});
  all.push_back({"conflict",
                 [](World& w, Ledger& l) {
                   put_local(w, l, "отчёт.docx", 5000);
                   synced(w, l);
                 },
                 [](World& w, Ledger& l) {
                   const std::string seen = platform::testing::read_file(w.at("отчёт.docx"));
                   const std::string text = l.make("local edit отчёт.docx", 5100, 11);
                   platform::testing::write_file(w.at("отчёт.docx"), text);
                   l.replaced(digest_of(seen));
                   l.wrote(text, "local edit отчёт.docx");
                   put_drive(w, l, "отчёт.docx", 4900);
                 },
                 {}, true});
  all.push_back({"confirmed_delete",
                 [](World& w, Ledger& l) {
                   put_local(w, l, "Корзина/x.txt", 100);
                   put_local(w, l, "Корзина/y.txt", 100);
                   put_local(w, l, "z.txt", 100);
                   synced(w, l);
                 },
                 [](World& w, Ledger& l) {
                   for (const auto& [path, item] : w.local_tree())
                     if (!item.folder && path.starts_with("Корзина/")) l.deleted_locally(item.digest, true);
                   fs::remove_all(w.at("Корзина"));
                 },
                 [](World& w, Ledger& l) {
                   l.replaced_by_origin("local Корзина/");
                   (void)delete_on_drive_with_codes(w, {"Корзина"});
                 },
                 false});
  all.push_back({"guard",
                 [](World& w, Ledger& l) {
                   for (int i = 0; i < 51; ++i) put_local(w, l, "много/" + std::to_string(i) + ".txt", 40);
                   synced(w, l);
                 },
                 [](World& w, Ledger& l) {
                   for (int i = 0; i < 51; ++i) edit_local(w, l, "много/" + std::to_string(i) + ".txt", 60);
                 },
                 [](World& w, Ledger&) { (void)w.call("allow_mass_change"); },
                 true});
  // The company's folders with «Архив» read-only: an edit, a new folder and
  // a move sent; a new file and an edit kept on the computer, the edit
  // meeting the colleague's newer version; the colleague's new file fetched.
  all.push_back({"company",
                 [](World& w, Ledger& l) {
                   CompanyAccessSpec access;
                   access.readonly_folders.insert("Архив");
                   w.set_up_company(access);
                   put_colleague(w, l, "Отдел/план.txt", 300);
                   put_colleague(w, l, "Архив/отчёт.txt", 9000);
                   put_company_local(w, l, "Отдел/свой.txt", 200);
                   synced(w, l);
                 },
                 [](World& w, Ledger& l) {
                   edit_company_local(w, l, "Отдел/план.txt", 320);
                   put_company_local(w, l, "Отдел/2024/новый.txt", 5000);
                   put_company_local(w, l, "Архив/местный.txt", 150);
                   edit_company_local(w, l, "Архив/отчёт.txt", 9100);
                   fs::create_directories(w.company_root() / "Общее");
                   fs::rename(w.company_root() / "Отдел/свой.txt", w.company_root() / "Общее/свой.txt");
                   put_colleague(w, l, "Общее/их.txt", 400);
                   put_colleague(w, l, "Архив/отчёт.txt", 8900);
                 },
                 {}, true});
  // Three conflicts settled through the device's commands, one of each
  // choice, while the second device keeps editing: before a choice (which
  // then meets a newer version on the drive) and after one.
  all.push_back({"conflict_settle",
                 [](World& w, Ledger& l) {
                   put_local(w, l, "смета.xlsx", 3000);
                   put_local(w, l, "Планы/план.txt", 200);
                   put_local(w, l, "заметки.txt", 150);
                   synced(w, l);
                 },
                 [](World& w, Ledger& l) {
                   for (const auto& [path, size] : {std::pair<std::string, size_t>{"смета.xlsx", 3000},
                                                    {"Планы/план.txt", 200}, {"заметки.txt", 150}}) {
                     edit_local(w, l, path, size + 10);
                     put_drive(w, l, path, size - 10);
                   }
                 },
                 [](World& w, Ledger& l) {
                   settle(w, l, "смета.xlsx", "mine");
                   keep_editing(w, l, "смета.xlsx", 3100);
                   keep_editing(w, l, "Планы/план.txt", 230);
                   settle(w, l, "Планы/план.txt", "drive");
                   (void)w.sync_now();
                   settle(w, l, "Планы/план.txt", "drive");
                   settle(w, l, "заметки.txt", "both");
                 },
                 true, {}, set_aside_problems});
  // «Проекты» left out while another device adds to it and edits it, with
  // an edit of «Фото» not yet sent, then taken back in.
  all.push_back({"left_out",
                 [](World& w, Ledger& l) {
                   put_local(w, l, "Проекты/план.txt", 250);
                   put_local(w, l, "Проекты/2024/отчёт.txt", 9000);
                   put_local(w, l, "Фото/кот.bin", 400);
                   synced(w, l);
                 },
                 [](World& w, Ledger& l) {
                   edit_local(w, l, "Фото/кот.bin", 420);
                   put_drive(w, l, "Проекты/2024/отчёт.txt", 9100);
                 },
                 {}, false, left_out_phase, left_out_problems});
  all.push_back(backup_scenario());
  all.push_back(safe_scenario());
  all.push_back(safe_rewrite_scenario());
  return all;
}

// Waits until every local file is older than the device's quiet period
// (files changed within it are left for a later cycle), so that the device's
// first cycle, which the sweep counts, takes up all of the scenario's
// changes, as it would after changes made while it was not running.
void wait_until_quiet(World& world) {
  constexpr int64_t kQuiet = std::chrono::nanoseconds(1200ms).count();
  int64_t newest = 0;
  for (const auto& [path, item] : world.local_tree()) {
    if (auto info = platform::lstat_info(world.at(path)); info && !item.folder) newest = std::max(newest, info->mtime);
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now - newest < kQuiet) std::this_thread::sleep_for(std::chrono::nanoseconds(kQuiet - (now - newest)));
}

// The scenario's device phase: its first cycle and one more, the user's
// part, and a cycle after it. Stops early when the device is gone.
void device_phase(World& world, const Scenario& scenario, Ledger& ledger, const DeviceStart& start) {
  wait_until_quiet(world);
  world.start_device(start);
  if (scenario.phase) return scenario.phase(world, ledger);
  if (!world.sync_now()) return;
  if (!scenario.drive) return;
  scenario.drive(world, ledger);
  (void)world.sync_now();
}

// Kills the device from a thread of its own as soon as the server holds
// back the answer of a `slow` rule, for as long as it lives: a crash while
// an answer is on its way, whatever the device is waiting for then.
class KillWhileHeld {
 public:
  explicit KillWhileHeld(World& world) : world_(world), watcher_([this] { watch(); }) {}
  ~KillWhileHeld() {
    stop_ = true;
    watcher_.join();
  }
  KillWhileHeld(const KillWhileHeld&) = delete;
  KillWhileHeld& operator=(const KillWhileHeld&) = delete;

 private:
  void watch() {
    while (!stop_) {
      std::string rules;
      if (world_.admin({"faults"}, &rules) && rules.find("slow\t") == std::string::npos) {
        world_.kill_device_now();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  World& world_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// The device phase under a fault of a request (fail, drop, hang) at `n`.
void phase_with_request_fault(World& world, const Scenario& scenario, Ledger& ledger, FaultKind kind, uint64_t n) {
  if (n > 1) world.admin({"pass", "/", std::to_string(n - 1)});
  if (kind == FaultKind::Fail) world.admin({"fail", "/", "503", "1"});
  else if (kind == FaultKind::Drop) world.admin({"drop", "/", "1"});
  else world.admin({"slow", "/", "3000", "1"});
  std::optional<KillWhileHeld> killer;
  if (kind == FaultKind::Hang) killer.emplace(world);
  device_phase(world, scenario, ledger, {});
}

// The problems of the scenario's settled world: the sync's invariants, then
// its own.
std::vector<std::string> settled_problems(World& world, const Scenario& scenario, Ledger& ledger) {
  auto problems = settle_and_check(world, ledger, scenario.restore_at_end);
  if (scenario.check)
    for (auto& problem : scenario.check(world, ledger)) problems.push_back(std::move(problem));
  return problems;
}

std::vector<std::string> labelled(const std::string& label, std::vector<std::string> problems) {
  for (auto& problem : problems) problem = label + ": " + problem;
  return problems;
}

}  // namespace

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = make_scenarios();
  return all;
}

const Scenario* find_scenario(const std::string& name) {
  for (const auto& scenario : scenarios())
    if (scenario.name == name) return &scenario;
  return nullptr;
}

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Fail: return "fail";
    case FaultKind::Drop: return "drop";
    case FaultKind::Kill: return "kill";
    case FaultKind::Commit: return "commit";
    case FaultKind::Hang: return "hang";
  }
  return "?";
}

bool parse_fault_kind(const std::string& text, FaultKind* kind) {
  for (FaultKind k : {FaultKind::Fail, FaultKind::Drop, FaultKind::Kill, FaultKind::Commit, FaultKind::Hang}) {
    if (text == fault_kind_name(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

Counts count_scenario(const Scenario& scenario) {
  Counts counts;
  World world;
  Ledger ledger;
  scenario.prepare(world, ledger);
  scenario.act(world, ledger);
  world.reset_file_ops();
  world.admin({"pass", "/", std::to_string(kCountingPass)});
  device_phase(world, scenario, ledger, {});
  std::string rules;
  world.admin({"faults"}, &rules);
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("pass\t/\t")) counts.requests = kCountingPass - std::stoull(line.substr(line.rfind('\t') + 1));
  }
  counts.file_ops = world.file_ops();
  counts.commits = world.commits();
  counts.problems = labelled(scenario.name + " without faults", settled_problems(world, scenario, ledger));
  return counts;
}

std::vector<std::string> run_with_fault(const Scenario& scenario, FaultKind kind, uint64_t n) {
  const std::string label = scenario.name + " " + fault_kind_name(kind) + " at " + std::to_string(n);
  World world;
  Ledger ledger;
  scenario.prepare(world, ledger);
  scenario.act(world, ledger);
  world.reset_file_ops();
  if (kind == FaultKind::Kill || kind == FaultKind::Commit) {
    DeviceStart start;
    (kind == FaultKind::Kill ? start.kill_at_file_op : start.kill_at_commit) = n;
    device_phase(world, scenario, ledger, start);
  } else {
    phase_with_request_fault(world, scenario, ledger, kind, n);
  }
  const bool killed = kind == FaultKind::Kill || kind == FaultKind::Commit;
  const std::string ops = killed ? world.file_op_log() : "";
  std::vector<std::string> problems = settled_problems(world, scenario, ledger);
  if (!problems.empty() && !ops.empty()) problems.push_back("file operations up to the kill:\n" + ops);
  return labelled(label, problems);
}

std::vector<uint64_t> sweep_positions(uint64_t total, uint64_t limit) {
  std::vector<uint64_t> positions;
  if (total == 0 || limit == 0) return positions;
  if (total <= limit) {
    for (uint64_t n = 1; n <= total; ++n) positions.push_back(n);
    return positions;
  }
  for (uint64_t i = 0; i < limit; ++i) {
    const uint64_t n = 1 + (limit == 1 ? 0 : i * (total - 1) / (limit - 1));
    if (positions.empty() || positions.back() != n) positions.push_back(n);
  }
  return positions;
}

}  // namespace korvel::faults

#include "backup_safe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "backup/backup.h"
#include "common/text.h"
#include "engine/engine.h"
#include "invariants.h"
#include "platform/test_support.h"

namespace korvel::faults {

namespace {

using namespace std::chrono_literals;

// A content of about `size` bytes that is the same in every run, so that
// the checks know what each version held.
std::string fixed_text(const std::string& label, size_t size) { return Ledger().make(label, size, size); }

void put_file(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  platform::testing::write_file(file, text);
}

// `bytes` cut into characters and the single bytes that are not UTF-8,
// each with whether it is valid.
std::vector<std::pair<std::string, bool>> utf8_pieces(const std::string& bytes) {
  std::vector<std::pair<std::string, bool>> pieces;
  for (size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    const bool valid = i + length <= bytes.size() && text::is_valid_utf8(bytes.substr(i, length));
    pieces.emplace_back(bytes.substr(i, valid ? length : 1), valid);
    i += valid ? length : 1;
  }
  return pieces;
}

// A relative path for reports, every byte that is not UTF-8 as %XX.
std::string shown(const std::string& path) {
  std::string out;
  for (const auto& [piece, valid] : utf8_pieces(path)) {
    if (valid) {
      out += piece;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(piece[0]));
    out += hex;
  }
  return out;
}

// The view of the one backup source in an overview, or none.
std::optional<Json> source_of(const Json& overview) {
  if (!overview.contains("sources") || !overview["sources"].is_array() || overview["sources"].empty())
    return std::nullopt;
  return overview["sources"][0];
}

// The overview at the end of the first run that starts after event `mark`
// of the backup log: the first event with an outcome ("waiting" is none)
// after one where the source is "running". An overview made before the run
// started may arrive after its first event.
std::optional<Json> run_end_after(World& world, size_t mark) {
  bool started = false;
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < limit) {
    for (const Json& overview : world.backup_log().since(mark)) {
      ++mark;
      auto source = source_of(overview);
      if (!source) continue;
      const std::string state = source->value("state", "");
      if (state == "running") started = true;
      else if (started && state != "waiting") return overview;
    }
    if (!world.device_running()) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Every regular file below `root` by its relative path (bytes as they are),
// with its digest.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    auto digest = engine::file_sha256(it->path());
    files[it->path().native().substr(root.native().size() + 1)] = digest.ok() ? *digest : "unreadable";
  }
  return files;
}

// Whether the source's message reports `path` as not copied: it counts at
// least `unplaced` failed files and names the path, whatever it shows for
// the bytes that are not UTF-8 (the valid text before the first and after
// the last of them).
bool reported(const std::string& message, const std::string& path, size_t unplaced) {
  const std::string counted = "Не скопировано файлов: ";
  if (!message.starts_with(counted) || std::strtoul(message.c_str() + counted.size(), nullptr, 10) < unplaced)
    return false;
  std::string head, tail;
  bool before_invalid = true;
  for (const auto& [piece, valid] : utf8_pieces(path)) {
    if (!valid) {
      before_invalid = false;
      tail.clear();
    } else {
      (before_invalid ? head : tail) += piece;
    }
  }
  return message.find(head) != std::string::npos && message.find(tail) != std::string::npos;
}

// ---- The backup scenario.

void prepare_backup(World& world, Ledger&) {
  const fs::path source = world.backup_source();
  put_file(source / "план.txt", fixed_text("backup план.txt", 300));
  put_file(source / "Отчёты/акт.docx", fixed_text("backup акт.docx", 5000));
  put_file(source / "Отчёты/2024/итоги.xlsx", fixed_text("backup итоги.xlsx", 9000));
  world.start_device();
  const size_t mark = world.backup_log().mark();
  auto added = world.call("backup_add", {{"path", source.string()}, {"kind", "folder"}, {"name", nullptr}});
  if (!added.ok()) throw std::runtime_error("backup_add: " + added.error());
  auto end = run_end_after(world, mark);
  auto view = end ? source_of(*end) : std::nullopt;
  if (!view || view->value("state", "") != "ok")
    throw std::runtime_error("the backup's first run: " + (end ? end->dump() : std::string("did not end")));
  world.stop_device();
}

void change_backup_source(World& world, Ledger&) {
  const fs::path source = world.backup_source();
  put_file(source / "план.txt", fixed_text("backup план.txt edited", 420));
  put_file(source / "Отчёты/новый.txt", fixed_text("backup новый.txt", 12000));
  // «Счет.xls» and «Акты.xls» in CP1251: the same length, both invalid.
  put_file(source / "Старое" / "\xd1\xf7\xe5\xf2.xls", fixed_text("backup Счет.xls", 700));
  put_file(source / "Старое" / "\xc0\xea\xf2\xfb.xls", fixed_text("backup Акты.xls", 800));
  fs::remove(source / "Отчёты/акт.docx");
}

// ---- The Safe scenario.

const std::string kSafeReport = "отчёт.pdf";
const std::string kSafeNew = "новое.bin";

fs::path safe_local(World& world, const std::string& name) { return world.dir() / "для Сейфа" / name; }

std::string safe_old() { return fixed_text("safe old " + kSafeReport, 20000); }
std::string safe_edited() { return fixed_text("safe edited " + kSafeReport, 23000); }
std::string safe_new() { return fixed_text("safe " + kSafeNew, 9000); }
// Large enough to be read in several chunks while its parts go out, and
// rewritten in place with a content of the same size.
std::string safe_large() { return fixed_text("safe large " + kSafeReport, 2 * vault::kPlainChunkBytes + 5000); }
std::string safe_rewritten() { return fixed_text("safe rewritten " + kSafeReport, safe_large().size()); }

std::optional<std::string> unlock_safe(World& world) {
  auto done = world.call("safe_unlock", {{"secret", World::kSafePhrase}, {"recovery", false}});
  if (!done.ok()) return done.error();
  return std::nullopt;
}

Result<Json, std::string> safe_upload(World& world, const std::vector<std::string>& names) {
  Json paths = Json::array();
  for (const auto& name : names) paths.push_back(safe_local(world, name).string());
  return world.call("safe_upload", {{"folderId", world.safe_root()}, {"paths", paths}});
}

void prepare_safe(World& world, Ledger&) {
  world.enable_safe();
  put_file(safe_local(world, kSafeReport), safe_old());
  world.start_device();
  if (auto failed = unlock_safe(world)) throw std::runtime_error("safe_unlock: " + *failed);
  if (auto sent = safe_upload(world, {kSafeReport}); !sent.ok())
    throw std::runtime_error("safe_upload: " + sent.error());
  world.stop_device();
}

void change_safe_files(World& world, Ledger&) {
  put_file(safe_local(world, kSafeReport), safe_edited());
  put_file(safe_local(world, kSafeNew), safe_new());
}

// The device was started just before; the Safe opens with each start.
void upload_to_safe(World& world, Ledger&) {
  if (unlock_safe(world)) return;
  (void)safe_upload(world, {kSafeReport, kSafeNew});
}

// One file of the Safe's root as the drive holds it: its plain name ("…"
// when it does not decrypt) and its plain content, or why there is none.
struct SafeFile {
  std::string name;
  std::optional<std::string> plain;
  std::string failure;
};

Result<std::vector<SafeFile>, std::string> safe_root_files(World& world) {
  std::optional<api::FolderOut> listing;
  std::string last_error;
  for (int attempt = 0; attempt < 20 && !listing; ++attempt) {
    auto listed = world.other().list_folder(world.safe_root());
    if (listed.ok()) {
      listing = std::move(*listed);
    } else {
      last_error = listed.error().display_text();
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!listing) return fail("the Safe's root: " + last_error);
  std::vector<SafeFile> files;
  for (const auto& item : listing->items) {
    if (item.kind != "file") continue;
    SafeFile file;
    file.name = vault::decrypt_name(world.safe_master(), item.name).value_or("…");
    vault::FileDecryptor decryptor(world.safe_master(), item.size);
    std::string plain;
    const vault::Write sink = [&plain](std::span<const uint8_t> bytes) -> Result<void> {
      plain.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    };
    Result<void> fed;
    auto read = world.other().download_to(item.id, std::nullopt, [&](std::string_view chunk) {
      fed = decryptor.feed({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}, sink);
      return fed.ok();
    });
    if (!read.ok()) file.failure = read.error().display_text();
    else if (!fed.ok()) file.failure = fed.error().text;
    else if (auto end = decryptor.finish("", sink); !end.ok()) file.failure = end.error().text;
    else file.plain = std::move(plain);
    files.push_back(std::move(file));
  }
  return files;
}

// The Safe's root holds the report once, as one of `versions`, and the new
// file at most once, whole.
std::vector<std::string> check_safe_versions(World& world, const std::vector<std::string>& versions) {
  auto files = safe_root_files(world);
  if (!files.ok()) return {files.error()};
  std::vector<std::string> problems;
  std::map<std::string, int> count;
  for (const auto& file : *files) {
    ++count[file.name];
    const std::string where = "the Safe's " + file.name + ": ";
    if (!file.plain) {
      problems.push_back(where + "does not decrypt whole (" + file.failure + ")");
      continue;
    }
    if (file.name == kSafeReport) {
      if (std::find(versions.begin(), versions.end(), *file.plain) == versions.end())
        problems.push_back(where + "none of the versions the file had (" + std::to_string(file.plain->size()) +
                           " bytes)");
    } else if (file.name == kSafeNew) {
      if (*file.plain != safe_new()) problems.push_back(where + "not the uploaded content");
    } else {
      problems.push_back("the Safe holds a file nobody uploaded: " + file.name);
    }
  }
  if (count[kSafeReport] != 1)
    problems.push_back("the Safe holds " + std::to_string(count[kSafeReport]) + " files " + kSafeReport);
  if (count[kSafeNew] > 1) problems.push_back("the Safe holds " + std::to_string(count[kSafeNew]) + " files " + kSafeNew);
  return problems;
}

std::vector<std::string> check_safe(World& world, Ledger&) {
  return check_safe_versions(world, {safe_old(), safe_edited()});
}

// The upload of a large new version, and the file rewritten in place (same
// size) once the server holds its first part, when its first chunk has been
// read and the later ones not yet: the Safe must keep one whole version.
void upload_while_rewritten(World& world, Ledger&) {
  if (unlock_safe(world)) return;
  std::atomic<bool> done{false};
  std::thread uploader([&world, &done] {
    (void)safe_upload(world, {kSafeReport});
    done = true;
  });
  const fs::path parts = world.server().data() / "uploads";
  const auto limit = std::chrono::steady_clock::now() + 30s;
  std::error_code ec;
  while (!done && std::chrono::steady_clock::now() < limit && fs::is_empty(parts, ec))
    std::this_thread::sleep_for(2ms);
  {
    std::fstream file(safe_local(world, kSafeReport), std::ios::binary | std::ios::in | std::ios::out);
    file << safe_rewritten();
  }
  uploader.join();
}

}  // namespace

std::optional<Json> run_backup(World& world) {
  const size_t mark = world.backup_log().mark();
  if (!world.call("backup_run", {{"id", nullptr}}).ok()) return std::nullopt;
  return run_end_after(world, mark);
}

std::vector<std::string> settle_and_check_backup(World& world) {
  world.admin({"clear-faults"});
  std::optional<Json> last;
  int failed_runs = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!world.device_running()) world.start_device();
    auto end = run_backup(world);
    if (!end) continue;
    last = end;
    const std::string state = source_of(*end).value_or(Json::object()).value("state", "");
    if (state == "ok" || (state == "error" && ++failed_runs == 2)) break;
  }
  if (!last) return {"the backup ended no run once the faults stopped"};
  return check_backup(world, *last);
}

std::vector<std::string> check_backup(World& world, const Json& overview) {
  auto source = source_of(overview);
  if (!source) return {"the backup has no source: " + overview.dump()};
  std::vector<std::string> problems;
  const std::string state = source->value("state", ""), message = source->value("message", "");
  if (state != "ok" && state != "error") problems.push_back("the backup ended «" + state + "»: " + message);
  auto server = world.server_tree();
  if (!server.ok()) return {server.error()};
  const std::string base = std::string(backup::kTopFolder) + "/" + overview.value("device", "") + "/" +
                           source->value("name", "") + "/";
  std::set<std::string> copied;
  for (const auto& [path, item] : *server)
    if (!item.folder && path.starts_with(base)) copied.insert(item.digest);
  std::vector<std::string> unplaced;
  for (const auto& [rel, digest] : files_below(world.backup_source())) {
    if (!text::is_valid_utf8(rel)) {
      // Kept under a name of its own (whatever it is), or reported below.
      if (!copied.count(digest)) unplaced.push_back(rel);
      continue;
    }
    auto there = server->find(base + rel);
    if (there == server->end() || there->second.folder)
      problems.push_back("backup: not on the drive: " + rel);
    else if (there->second.digest != digest)
      problems.push_back("backup: another content on the drive: " + rel);
  }
  for (const auto& rel : unplaced)
    if (!reported(message, rel, unplaced.size()))
      problems.push_back("backup: a name that is not UTF-8 neither kept on the drive nor reported: " + shown(rel) +
                         " (the source says «" + state + "»: " + message + ")");
  std::error_code ec;
  if (fs::exists(world.backup_scratch(), ec))
    for (const auto& [rel, digest] : files_below(world.backup_scratch()))
      problems.push_back("backup: left behind in the scratch folder: " + rel);
  return problems;
}

Scenario backup_scenario() {
  Scenario scenario{"backup", prepare_backup, change_backup_source, {}, true};
  scenario.phase = [](World& world, Ledger&) { (void)run_backup(world); };
  scenario.check = [](World& world, Ledger&) { return settle_and_check_backup(world); };
  return scenario;
}

Scenario safe_scenario() {
  Scenario scenario{"safe", prepare_safe, change_safe_files, {}, true};
  scenario.phase = upload_to_safe;
  scenario.check = check_safe;
  return scenario;
}

Scenario safe_rewrite_scenario() {
  Scenario scenario{"safe_rewrite", prepare_safe,
                    [](World& world, Ledger&) { put_file(safe_local(world, kSafeReport), safe_large()); }, {}, true};
  scenario.phase = upload_while_rewritten;
  scenario.check = [](World& world, Ledger&) {
    return check_safe_versions(world, {safe_old(), safe_large(), safe_rewritten()});
  };
  return scenario;
}

}  // namespace korvel::faults

// Encrypted upload: the encrypting writer fills one part buffer of the
// server's part size, and each full buffer goes out as the next part, so
// memory stays one chunk plus one part whatever the file's size.
#include <filesystem>

#include "common/text.h"
#include "platform/file_io.h"
#include "safe/safe.h"

namespace korvel::safe {

namespace {

// A larger part than this is refused rather than allocated.
constexpr uint64_t kMaxPartBytes = uint64_t{256} << 20;

struct Existing {
  std::string lower;
  std::string stored;
  std::string kind;
};

// The server's split must describe exactly `size` bytes.
bool split_fits(const api::UploadOut& out, uint64_t size) {
  if (out.part_bytes == 0 || out.part_bytes > kMaxPartBytes) return false;
  return out.parts == size / out.part_bytes + (size % out.part_bytes != 0 ? 1 : 0);
}

constexpr char kChanged[] = "Файл изменился во время отправки";

std::string with_name(const std::string& name, const std::string& error) { return name + ": " + error; }

// Uploads one open file under `stored_name`; errors are without the name.
// The file is read for as long as the network takes, so a writer may change
// it meanwhile: what was read is completed only when the file's size and
// times are still `before`, taken before the first byte was read.
Result<void> send_file(const api::ApiClient& client, SafeState& state, const vault::Key& key, int64_t folder_id,
                       const std::string& stored_name, platform::ReadFile& file, const platform::ContentStamp& before) {
  const uint64_t plain = before.size;
  const uint64_t total = vault::stored_size(plain);
  auto session = client.create_upload(stored_name, total, folder_id);
  if (!session) return TextError{session.error().display_text()};
  const std::string upload_id = session->id;
  auto cancelled = [&](std::string text) -> Result<void> {
    (void)client.cancel_upload(upload_id);
    return TextError{std::move(text)};
  };
  if (!split_fits(*session, total)) return cancelled("Сервер предложил неверное разбиение файла");
  auto unchanged = [&]() -> Result<void> {
    auto now = file.stamp();
    if (!now) return TextError{"Файл не прочитан: " + now.error().text};
    if (*now != before) return TextError{kChanged};
    return {};
  };

  std::string part;
  part.reserve(static_cast<std::size_t>(std::min(session->part_bytes, total)));
  uint64_t sent = 0;
  // A change seen before a part goes out stops the upload at once rather
  // than after the whole file.
  auto send_part = [&]() -> Result<void> {
    KORVEL_TRY(unchanged());
    auto put = client.put_part(upload_id, sent, part);
    if (!put) return TextError{put.error().display_text()};
    ++sent;
    part.clear();
    state.touch();
    if (state.after_part) state.after_part();
    return {};
  };
  auto read = [&](std::span<uint8_t> into) -> Result<void> {
    auto got = file.read_exactly(into);
    if (!got) return TextError{"Файл не прочитан: " + got.error().text};
    return {};
  };
  auto write = [&](std::span<const uint8_t> bytes) -> Result<void> {
    while (!bytes.empty()) {
      const std::size_t room = static_cast<std::size_t>(session->part_bytes) - part.size();
      const std::size_t take = std::min(room, bytes.size());
      part.append(reinterpret_cast<const char*>(bytes.data()), take);
      bytes = bytes.subspan(take);
      if (part.size() == session->part_bytes) KORVEL_TRY(send_part());
    }
    return {};
  };
  if (auto written = vault::encrypt_file(key, plain, read, write); !written) return cancelled(written.error().text);
  // Every byte has been read: this is the check that keeps a torn file off
  // the drive, whether or not a part is still to go.
  if (auto same = unchanged(); !same) return cancelled(same.error().text);
  if (!part.empty()) {
    if (auto put = send_part(); !put) return cancelled(put.error().text);
  }
  auto done = client.complete_upload(upload_id);
  // After a completion whose answer was unreadable the cancel finds no
  // session and changes nothing.
  if (!done) return cancelled(done.error().display_text());
  return {};
}

}  // namespace

Result<int64_t> upload(const api::ApiClient& client, SafeState& state, const OpenSafe& safe, int64_t folder_id,
                       const std::vector<std::string>& paths) {
  auto folder = client.list_folder(folder_id);
  if (!folder) return TextError{folder.error().command_text()};
  std::vector<Existing> existing;
  for (const api::FolderItem& item : folder->items) {
    if (auto name = vault::decrypt_name(safe.key, item.name)) {
      existing.push_back({vault::lower_case(*name), item.name, item.kind});
    }
  }

  int64_t uploaded = 0;
  for (const std::string& path : paths) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return TextError{"Недопустимое имя файла"};
    KORVEL_TRY(vault::check_name(name));

    const std::string lower = vault::lower_case(name);
    std::string stored_name;
    for (const Existing& entry : existing) {
      if (entry.lower != lower) continue;
      if (entry.kind == "folder") return TextError{"Здесь уже есть папка «" + name + "»"};
      stored_name = entry.stored;
      break;
    }
    if (stored_name.empty()) {
      stored_name = vault::encrypt_name(safe.key, name);
      // A later file of the batch with this name is a new version of this one.
      existing.push_back({lower, stored_name, "file"});
    }

    auto file = platform::ReadFile::open(path);
    if (!file) return TextError{with_name(name, file.error().text)};
    auto before = (*file)->stamp();
    if (!before) return fail(std::move(before).error());
    auto sent = send_file(client, state, safe.key, folder_id, stored_name, **file, *before);
    if (!sent) return TextError{with_name(name, sent.error().text)};
    ++uploaded;
  }
  return uploaded;
}

}  // namespace korvel::safe

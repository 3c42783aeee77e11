// The backup's rules that need no disk, network or clock: names, paths, the
// 1C list, the schedule and the outcome of a run.
#include <algorithm>
#include <chrono>

#include "backup/backup.h"
#include "common/text.h"
#include "platform/clock.h"

namespace korvel::backup {
namespace {

constexpr std::size_t kNameChars = 200;
// Limit applied by text::first_chars, which counts characters rather than bytes: the test with 250
// "ж" expects 200 of them back.
constexpr int64_t kRetrySeconds = 15 * 60;

// ASCII letters lowered, every other byte kept, so offsets stay the same.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only A to Z change, and UTF-8 bytes of other letters are all 0x80 or above, so the length
    // stays the same. An offset found in the lowered copy therefore indexes the original text,
    // which parse_ibases relies on.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The value after "file=" in a Connect line's rest, as written.
std::string file_value(std::string_view rest, std::size_t start) {
  // `start` points just past "file=", so a space there means the value is unquoted and any quotes
  // stay in the path.
  std::string_view value = rest.substr(start);
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    // The same quote character closes the value. When it is missing, npos keeps everything to the
    // end of the line: File="/srv/u gives /srv/u. Anything after the closing quote, such as ';',
    // is never read.
    std::size_t close = value.find(value.front(), 1);
    value = value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    value = value.substr(0, value.find(';'));
  }
  std::string cleaned = text::trim_white_space(value);
  while (!cleaned.empty() && (cleaned.back() == '\\' || cleaned.back() == '/')) cleaned.pop_back();
  return cleaned;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// How many bytes at the start of `rest` form one valid UTF-8 character;
// 0 when the first byte starts none.
std::size_t valid_char_length(std::string_view rest) {
  // Returns the shortest prefix, from 1 to 4 bytes, that text::is_valid_utf8 accepts, never
  // reading past the end of `rest`.
  for (std::size_t length = 1; length <= 4 && length <= rest.size(); ++length) {
    if (text::is_valid_utf8(rest.substr(0, length))) return length;
  }
  return 0;
}

// Used only to compare calendar days, so the fixed year-month-day string is enough.
std::string local_date(int64_t seconds) {
  return platform::local_time_format(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), "%Y-%m-%d");
}

}  // namespace

std::string folder_name(std::string_view text) {
  std::string name = text::utf8_lossy(text);
  for (char& c : name) {
    // The cast keeps bytes of 0x80 and above, so UTF-8 letters survive. NUL, tab, newline and
    // other bytes below 0x20 become '-': "tab\there\nnul\0x" gives "tab-here-nul-x".
    if (c == '/' || c == '\\' || (static_cast<unsigned char>(c) < 0x20)) c = '-';
  }
  name = text::trim_white_space(name);
  // For ". name .": leading dots go (" name ."), then trailing ones (" name "), then the second
  // trim leaves "name".
  std::size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && name.back() == '.') name.pop_back();
  name = text::first_chars(text::trim_white_space(name), kNameChars);
  // Dots between spaces (". . .") survive one round of the rule; a name of
  // only dots could never be a folder on the drive.
  if (name.find_first_not_of('.') == std::string::npos) return "Папка";
  return name;
}

std::string drive_name(std::string_view name) {
  // A valid name is kept whole, even one with "%41" in it; escaping applies only to names with
  // some invalid byte.
  if (text::is_valid_utf8(name)) return std::string(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string written;
  for (std::size_t at = 0; at < name.size();) {
    const char c = name[at];
    const std::size_t length = valid_char_length(name.substr(at));
    // In a name being escaped, a '%' followed by two hex digits is itself written as %25, so text
    // that looks like an escape cannot equal a real escaped byte: "100%41\xFF" becomes
    // "100%2541%FF".
    const bool escaped_percent =
        c == '%' && at + 2 < name.size() && is_hex_digit(name[at + 1]) && is_hex_digit(name[at + 2]);
    if (length == 0 || escaped_percent) {
      const auto byte = static_cast<unsigned char>(c);
      written += '%';
      written += kHex[byte >> 4];
      written += kHex[byte & 0xF];
      ++at;
    } else {
      written.append(name.substr(at, length));
      at += length;
    }
  }
  return written;
}

// Comparison is byte for byte. The loop takes the first free number from 2 upward, so with {"A",
// "A (3)"} taken the result is "A (2)".
std::string unique_name(const std::string& name, const std::vector<std::string>& taken) {
  auto used = [&](const std::string& candidate) {
    return std::find(taken.begin(), taken.end(), candidate) != taken.end();
  };
  std::string candidate = name;
  for (int n = 2; used(candidate); ++n) candidate = name + " (" + std::to_string(n) + ")";
  return candidate;
}

// Compares whole path components without normalizing, so "/home/ab" is not within "/home/a"
// although the text is a prefix.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // A trailing separator is an empty last component; it says nothing.
    if (o->empty() && std::next(o) == outer.end()) return true;
    // An inner path that runs out first is shorter than outer, so it cannot lie within it.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string format_last_ok(int64_t time, int64_t now) {
  auto point = std::chrono::system_clock::time_point(std::chrono::seconds(time));
  // Both values are seconds since the epoch. Only whether their local dates match picks the
  // format; the time shown is always that of `time`.
  if (local_date(time) == local_date(now)) return platform::local_time_format(point, "сегодня в %H:%M");
  return platform::local_time_format(point, "%d.%m в %H:%M");
}

std::vector<OneCBase> parse_ibases(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  constexpr std::string_view kConnect = "Connect=";
  std::vector<OneCBase> bases;
  std::vector<std::string> seen;  // lowered paths already listed
  std::string current;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Removes the CR of CRLF line ends before trimming.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = text::trim_white_space(text::utf8_lossy(raw));
    if (std::string_view(line).substr(0, kBom.size()) == kBom) line.erase(0, kBom.size());

    // A bracket line names every Connect line after it until the next one. Empty brackets leave
    // `current` empty, so the fallback name is used.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    // "Connect=" must match in case, while "file=" is searched in a lowered copy. Connect lines
    // without "file=", such as server bases, are skipped.
    if (std::string_view(line).substr(0, kConnect.size()) != kConnect) continue;
    std::string_view rest = std::string_view(line).substr(kConnect.size());
    std::size_t at = ascii_lower(rest).find("file=");
    if (at == std::string::npos) continue;
    std::string path = file_value(rest, at + 5);
    std::string lowered = ascii_lower(path);
    // Duplicates are found by lowered path. The first one is kept, with its own letter case and
    // section name.
    if (path.empty() || std::find(seen.begin(), seen.end(), lowered) != seen.end()) continue;
    seen.push_back(lowered);
    bases.push_back({current.empty() ? "База 1С" : current, path});
  }
  return bases;
}

bool is_due(const store::BackupSource& source, bool requested, int64_t now) {
  if (requested || !source.last_run) return true;
  // A warning clears only through an explicit request.
  if (source.state == "warning") return false;
  int64_t since = now - *source.last_run;
  // Failing and interrupted states retry after 900 s, whatever every_hours is.
  if (source.state == "busy" || source.state == "error" || source.state == "offline" || source.state == "running")
    return since >= kRetrySeconds;
  // "ok", "waiting" and any other state follow the schedule: every_hours 4 means 14400 s.
  return since >= source.every_hours * 3600;
}

Outcome outcome_of(const std::string& kind, int64_t busy, int64_t failed, const std::string& last_failure,
                   int64_t now) {
  // Busy files win over failures, and ok_time stays empty so the last success time is kept.
  if (busy >= 1) {
    if (kind == "1c") {
      return {std::nullopt, "busy",
              "База открыта в 1С. Копия будет, когда из неё выйдут все пользователи: проверяем каждые 15 минут"};
    }
    return {std::nullopt, "busy",
            "Файлов открыто в программах: " + std::to_string(busy) + ". Скопируем, когда их закроют"};
  }
  // The message carries the failure count but only the last failure recorded.
  if (failed >= 1) return {now, "error", "Не скопировано файлов: " + std::to_string(failed) + ". " + last_failure};
  return {now, "ok", ""};
}

}  // namespace korvel::backup

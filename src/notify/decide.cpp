// The decision of what to tell: each state that needs the user is told when
// it begins, and its mark stays until the state is over.
#include <nlohmann/json.hpp>

#include "notify/notify.h"

namespace korvel::notify {
namespace {

constexpr char kFailed[] = "failed";
constexpr char kWarning[] = "warning";
constexpr char kStale[] = "stale:";

// States in which the pending list says nothing: nobody is signed in or no
// folder is chosen, so the list is empty without anything being decided.
bool pending_unknown(const std::string& state) { return state == "login" || state == "setup"; }

void judge_sync(const Facts::Sync& sync, Marks& marks, std::vector<Notice>& out) {
  // The guard's stop is the only "warning" of sync; it lasts until the user
  // answers it or pauses and resumes.
  const bool stopped = sync.state == "warning";
  if (stopped && !marks.guard) {
    out.push_back({"Синхронизация приостановлена",
                   sync.message + ". Откройте Korvel и подтвердите, если изменения ваши", kSyncTab});
  }
  marks.guard = stopped;

  if (pending_unknown(sync.state)) return;
  std::vector<std::string> fresh;
  for (const std::string& path : sync.pending) {
    if (!marks.pending.count(path)) fresh.push_back(path);
  }
  if (fresh.size() == 1) {
    out.push_back({"Удалено на компьютере",
                   "«" + fresh.front() + "» удалён на компьютере, но остался на диске. Решите, удалить ли его и там",
                   kSyncTab});
  } else if (fresh.size() > 1) {
    out.push_back({"Удалено на компьютере",
                   "Удалено на компьютере: " + std::to_string(fresh.size()) +
                       ". На диске всё осталось: решите, удалить ли и там",
                   kSyncTab});
  }
  marks.pending = std::set<std::string>(sync.pending.begin(), sync.pending.end());
}

void judge_source(const SourceFacts& source, int64_t now, std::set<std::string>& told, std::vector<Notice>& out) {
  auto tell_once = [&](const std::string& mark, Notice notice) {
    if (told.insert(mark).second) out.push_back(std::move(notice));
  };
  const std::string quoted = "«" + source.name + "»";
  if (source.state == "error") {
    tell_once(kFailed, {"Резервная копия не сделана", quoted + ": " + source.message, kBackupTab});
  } else if (source.state == "warning") {
    tell_once(kWarning, {"Копия приостановлена", quoted + ": " + source.message, kBackupTab});
  } else if (source.state == "ok") {
    told.erase(kFailed);
    told.erase(kWarning);
  }
  // Between two tries a failing source shows "running", "busy" or
  // "offline": its marks stay until it is copied again.

  const std::string stale = source.last_ok ? kStale + std::to_string(*source.last_ok) : std::string();
  std::erase_if(told, [&](const std::string& mark) { return mark.starts_with(kStale) && mark != stale; });
  if (source.last_ok && now - *source.last_ok >= kStaleSeconds) {
    tell_once(stale, {"Давно нет резервной копии", quoted + " не копировалась 7 дней", kBackupTab});
  }
}

}  // namespace

Decision decide(const Marks& told, const Facts& now) {
  Decision decision{{}, told};
  Marks& marks = decision.marks;
  if (now.sync) judge_sync(*now.sync, marks, decision.notices);
  if (now.sources) {
    std::map<int64_t, std::set<std::string>> kept;
    for (const SourceFacts& source : *now.sources) {
      std::set<std::string> source_marks;
      if (auto found = marks.sources.find(source.id); found != marks.sources.end()) source_marks = found->second;
      judge_source(source, now.now, source_marks, decision.notices);
      if (!source_marks.empty()) kept.emplace(source.id, std::move(source_marks));
    }
    marks.sources = std::move(kept);
  }
  if (now.version) {
    // The first run knows no earlier version: nothing was installed.
    if (!marks.version.empty() && marks.version != *now.version) {
      decision.notices.push_back({"Korvel обновлён", "Установлена версия " + *now.version, kSyncTab});
    }
    marks.version = *now.version;
  }
  return decision;
}

Notice conflict_notice(const std::string& path) {
  return {"Конфликт версий", "Файл изменили и здесь, и на диске. Ваша версия сохранена рядом: «" + path + "»",
          kSyncTab};
}

std::string Marks::to_text() const {
  nlohmann::json sources_json = nlohmann::json::object();
  for (const auto& [id, marks] : sources) sources_json[std::to_string(id)] = marks;
  return nlohmann::json{{"guard", guard}, {"pending", pending}, {"sources", sources_json}, {"version", version}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Marks Marks::from_text(const std::string& text) {
  Marks marks;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return marks;
  if (auto it = value.find("guard"); it != value.end() && it->is_boolean()) marks.guard = it->get<bool>();
  if (auto it = value.find("version"); it != value.end() && it->is_string()) marks.version = it->get<std::string>();
  if (auto it = value.find("pending"); it != value.end() && it->is_array()) {
    for (const auto& path : *it) {
      if (path.is_string()) marks.pending.insert(path.get<std::string>());
    }
  }
  if (auto it = value.find("sources"); it != value.end() && it->is_object()) {
    for (const auto& [key, list] : it->items()) {
      char* end = nullptr;
      const long long id = std::strtoll(key.c_str(), &end, 10);
      if (end == key.c_str() || *end != '\0' || !list.is_array()) continue;
      for (const auto& mark : list) {
        if (mark.is_string()) marks.sources[id].insert(mark.get<std::string>());
      }
    }
  }
  return marks;
}

}  // namespace korvel::notify

#include "engine/engine.h"

namespace korvel::engine {

namespace {

constexpr std::pair<api::ApiErrorKind, ErrorKind> kApiKinds[] = {
    {api::ApiErrorKind::Unauthorized, ErrorKind::Unauthorized},
    {api::ApiErrorKind::CodeRequired, ErrorKind::CodeRequired},
    {api::ApiErrorKind::Conflict, ErrorKind::Conflict},
    {api::ApiErrorKind::Forbidden, ErrorKind::Forbidden},
    {api::ApiErrorKind::Failed, ErrorKind::Failed},
    {api::ApiErrorKind::Unreachable, ErrorKind::Unreachable},
};

}  // namespace

EngineError EngineError::from_api(const api::ApiError& error) {
  if (error.stopped) return paused();
  // A transfer that could not use its own local file is the file's fault,
  // never a lost connection.
  if (error.local_file) return local(error.message);
  // A refusal of the request itself (4xx) concerns the path it was about;
  // a server failure (5xx) is the server's.
  const bool refused = error.status >= 400 && error.status < 500;
  for (const auto& [api_kind, kind] : kApiKinds) {
    if (api_kind == error.kind) return EngineError{kind, error.message, refused};
  }
  return EngineError{ErrorKind::Failed, error.message, refused};
}

bool EngineError::of_one_path() const {
  switch (kind) {
    case ErrorKind::Local:
    case ErrorKind::Forbidden:
    case ErrorKind::Conflict: return true;
    case ErrorKind::Unauthorized:
    case ErrorKind::CodeRequired:
    case ErrorKind::Unreachable:
    case ErrorKind::Paused: return false;
    case ErrorKind::Failed: break;
  }
  return one_path;
}

EngineResult<void> outcome_of(const std::vector<FileProblem>& problems) {
  if (problems.empty()) return {};
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = 0; i < problems.size() && i < kNamed; ++i) {
    if (i > 0) text += "; ";
    text += "«" + problems[i].path + "»: " + problems[i].text;
  }
  if (problems.size() > kNamed) text += "; и ещё " + std::to_string(problems.size() - kNamed);
  return EngineError::local(std::move(text));
}

EngineError EngineError::local(std::string message) { return EngineError{ErrorKind::Local, std::move(message)}; }

EngineError EngineError::paused() { return EngineError{ErrorKind::Paused, {}}; }

std::string EngineError::display_text() const {
  if (kind == ErrorKind::Paused) return {};
  for (const auto& [api_kind, engine_kind] : kApiKinds) {
    // The API's texts are made in one place, its own.
    if (engine_kind == kind) return api::ApiError{api_kind, message}.display_text();
  }
  return message;
}

}  // namespace korvel::engine

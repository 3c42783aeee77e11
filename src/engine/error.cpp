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
  for (const auto& [api_kind, kind] : kApiKinds) {
    if (api_kind == error.kind) return EngineError{kind, error.message};
  }
  return EngineError{ErrorKind::Failed, error.message};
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

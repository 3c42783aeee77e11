/*
 * Checks how EngineError sorts faults into those that let a pass go on past one path (of_one_path)
 * and those that do not, and how outcome_of turns a list of file problems into one Local error.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace korvel::engine {
namespace {

TEST(EngineError, OnlyFaultsOfOnePathLetThePassGoOn) {
  // Builds an API error with an HTTP status, since from_api marks a Failed error as one path's
  // only when the status is 4xx.
  auto refusal = [](long status, api::ApiErrorKind kind) {
    api::ApiError error{kind, "Текст"};
    error.status = status;
    return error;
  };
  api::ApiError unreadable{api::ApiErrorKind::Unreachable, "Permission denied"};
  // An Unreachable error flagged as a local file must still come out as Local, the file's own
  // fault.
  unreadable.local_file = true;
  struct Case {
    const char* what;
    EngineError error;
    bool of_one_path;
  };
  // The 404 and the 500 cases both carry Failed: only the 4xx one is of one path, because
  // of_one_path falls back to the refused flag for Failed.
  const Case cases[] = {
      {"local", EngineError::local("Permission denied"), true},
      {"unreadable upload", EngineError::from_api(unreadable), true},
      {"forbidden", EngineError::from_api(refusal(403, api::ApiErrorKind::Forbidden)), true},
      {"conflict", EngineError::from_api(refusal(409, api::ApiErrorKind::Conflict)), true},
      {"not found", EngineError::from_api(refusal(404, api::ApiErrorKind::Failed)), true},
      {"server failure", EngineError::from_api(refusal(500, api::ApiErrorKind::Failed)), false},
      {"no connection", EngineError::from_api({api::ApiErrorKind::Unreachable, "Connection refused"}), false},
      {"signed out", EngineError::from_api(refusal(401, api::ApiErrorKind::Unauthorized)), false},
      {"paused", EngineError::paused(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.of_one_path(), c.of_one_path) << c.what;
  // A file that cannot be read is never shown as a lost connection.
  EXPECT_EQ(EngineError::from_api(unreadable).kind, ErrorKind::Local);
  // A Local error shows its message as given, not the API's text for Unreachable.
  EXPECT_EQ(EngineError::from_api(unreadable).display_text(), "Permission denied");
}

TEST(EngineError, ProblemsNameUpToThreePathsThenCountTheRest) {
  EXPECT_TRUE(outcome_of({}).ok());
  const auto one = outcome_of({{"a.txt", "Permission denied"}});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind, ErrorKind::Local);
  EXPECT_EQ(one.error().display_text(), "«a.txt»: Permission denied");
  // Five problems: the first three are named in order, the other two only counted, and a path with
  // non-ASCII text is quoted unchanged.
  const auto five = outcome_of({{"a", "1"}, {"b", "2"}, {"Файлы компании/c", "3"}, {"d", "4"}, {"e", "5"}});
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().display_text(), "«a»: 1; «b»: 2; «Файлы компании/c»: 3; и ещё 2");
}

}  // namespace
}  // namespace korvel::engine

// The command table: argument decoding, refusals, and where commands run.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/local_backend.h"
#include "app_test_support.h"

namespace korvel::app {
namespace {

using Json = nlohmann::ordered_json;
using testing::call_now;

// One row of the decode table: the type an argument named "value" is declared as, the JSON given
// for it, and whether decode_args must accept it.
struct DecodeCase {
  ArgType type;
  Json given;
  bool accepted;
};

// Each ArgType is tried against values of neighbouring JSON kinds. For example,
// 9223372036854775807 (the largest int64) is accepted as Integer, but 9223372036854775808 given as
// unsigned is refused. 1.5 and "1" are refused too, so no rounding or string parsing happens on
// the way in.
TEST(DecodeArgs, EachTypeTakesExactlyItsJsonValues) {
  const DecodeCase cases[] = {
      {ArgType::Text, "a", true},
      {ArgType::Text, "", true},
      {ArgType::Text, nullptr, false},
      {ArgType::Text, 1, false},
      {ArgType::TextOrNull, nullptr, true},
      {ArgType::TextOrNull, "x", true},
      {ArgType::TextOrNull, false, false},
      {ArgType::Boolean, true, true},
      {ArgType::Boolean, "true", false},
      {ArgType::Boolean, 1, false},
      {ArgType::Integer, -5, true},
      {ArgType::Integer, 9223372036854775807LL, true},
      {ArgType::Integer, 9223372036854775808ULL, false},
      {ArgType::Integer, 1.5, false},
      {ArgType::Integer, "1", false},
      {ArgType::IntegerOrNull, nullptr, true},
      {ArgType::IntegerOrNull, 7, true},
      {ArgType::IntegerOrNull, "7", false},
      {ArgType::TextArray, Json::array({"a", "b"}), true},
      {ArgType::TextArray, Json::array(), true},
      {ArgType::TextArray, Json::array({"a", 1}), false},
      {ArgType::TextArray, "a", false},
      {ArgType::IntegerArray, Json::array({1, 2}), true},
      {ArgType::IntegerArray, Json::array({1, nullptr}), false},
  };
  for (const auto& c : cases) {
    // Each case decodes a one-argument spec under the command name "cmd", so any refusal text
    // names both cmd and value.
    auto decoded = decode_args("cmd", {{"value", c.type}}, Json{{"value", c.given}});
    // The failure message prints the given JSON and the enum's integer, so the failing row can be
    // found among the cases.
    EXPECT_EQ(decoded.ok(), c.accepted) << c.given.dump() << " as type " << static_cast<int>(c.type);
    if (!decoded.ok()) {
      // Every refusal, whatever the type, gives this same text naming the command and the
      // argument, never the rejected value itself.
      EXPECT_EQ(decoded.error(), "Команда cmd: неверный аргумент value");
    }
  }
}

// Each typed accessor hands back exactly the value given. The key "extra" is absent from the spec,
// and its presence still does not make decoding fail.
TEST(DecodeArgs, HandsOverTheDecodedValues) {
  auto decoded = decode_args("cmd",
                             {{"name", ArgType::Text},
                              {"page", ArgType::TextOrNull},
                              {"id", ArgType::IntegerOrNull},
                              {"nodeIds", ArgType::IntegerArray},
                              {"paths", ArgType::TextArray},
                              {"remote", ArgType::Boolean},
                              {"hours", ArgType::Integer}},
                             Json{{"name", "Фото"},
                                  {"page", "vault"},
                                  {"id", nullptr},
                                  {"nodeIds", {3, 4}},
                                  {"paths", {"a/b"}},
                                  {"remote", true},
                                  {"hours", 24},
                                  {"extra", "ignored"}});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->text("name"), "Фото");
  EXPECT_EQ(decoded->text_or_null("page"), "vault");
  // An explicit JSON null given for an IntegerOrNull argument reads back as nullopt.
  EXPECT_EQ(decoded->integer_or_null("id"), std::nullopt);
  EXPECT_EQ(decoded->integers("nodeIds"), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(decoded->texts("paths"), (std::vector<std::string>{"a/b"}));
  EXPECT_TRUE(decoded->boolean("remote"));
  EXPECT_EQ(decoded->integer("hours"), 24);
}

// A missing Boolean is refused with the same text as a wrong value. A missing TextOrNull is
// accepted and reads as nullopt, just like an explicit null.
TEST(DecodeArgs, MissingKeysAreRefusedExceptForNullableOnes) {
  auto missing = decode_args("pause", {{"paused", ArgType::Boolean}}, Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Команда pause: неверный аргумент paused");

  auto nullable = decode_args("open_web", {{"page", ArgType::TextOrNull}}, Json::object());
  ASSERT_TRUE(nullable.ok());
  EXPECT_EQ(nullable->text_or_null("page"), std::nullopt);

  // A null args value counts as an empty object. An array is refused with a message about the
  // arguments as a whole, since there is no argument name to report.
  EXPECT_TRUE(decode_args("state", {}, nullptr).ok()) << "no arguments at all reads as an empty object";
  auto not_object = decode_args("state", {}, Json::array());
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), "Команда state: неверные аргументы");
}

// A backend with a table of test commands and no shared state.
class Runner : public ::testing::Test {
 protected:
  // Four test commands are built. record logs "start" and "end" around a 1 ms sleep, so any
  // overlap would show in log_. wait_for_release blocks on release_. release is the only Async
  // command and the one that sets release_. throws always raises.
  void SetUp() override {
    CommandTable table;
    table.add({"record", Run::Ordered, {{"n", ArgType::Integer}}, [this](const Args& args) -> CommandResult {
                 {
                   std::lock_guard lock(mu_);
                   log_.push_back("start " + std::to_string(args.integer("n")));
                 }
                 // The pause widens the window in which a second record would log its start before
                 // this one logs its end, if ordered commands could overlap.
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 std::lock_guard lock(mu_);
                 log_.push_back("end " + std::to_string(args.integer("n")));
                 return Json(args.integer("n"));
               }});
    table.add({"wait_for_release", Run::Ordered, {}, [this](const Args&) -> CommandResult {
                 // This blocks the ordered command until release runs; if release were queued
                 // behind it, the wait would never return.
                 release_.get_future().wait();
                 return Json("released");
               }});
    table.add({"release", Run::Async, {}, [this](const Args&) -> CommandResult {
                 release_.set_value();
                 return Json(nullptr);
               }});
    table.add({"throws", Run::Ordered, {}, [](const Args&) -> CommandResult { throw std::runtime_error("x"); }});
    backend_ = std::make_unique<LocalBackend>(Services{}, std::move(table), nullptr);
  }

  // mu_ is taken both by handlers running inside the backend and by test bodies that read log_.
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
  // Set once, by the release command; std::promise throws if set_value is called a second time.
  std::promise<void> release_;
  std::unique_ptr<LocalBackend> backend_;
};

// Twenty record calls are issued before any answer is awaited. The log must then read start 0, end
// 0, start 1, end 1 and so on, which shows there was no overlap and call order was kept.
TEST_F(Runner, OrderedCommandsRunOneAtATimeInCallOrder) {
  constexpr int kCalls = 20;
  std::vector<std::future<CommandResult>> answers;
  // The vector is sized once, before any call, so callbacks that capture it by reference index
  // storage that never reallocates.
  std::vector<std::promise<CommandResult>> promises(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(promises[i].get_future());
    backend_->call("record", Json{{"n", i}}, [&promises, i](CommandResult r) { promises[i].set_value(std::move(r)); });
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) {
    // Answers are awaited in call order, and each must carry back its own n.
    CommandResult answer = answers[i].get();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, Json(i));
    expected.push_back("start " + std::to_string(i));
    expected.push_back("end " + std::to_string(i));
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(log_, expected);
}

// wait_for_release occupies the ordered queue. The synchronous call to release must still return,
// which shows Async commands do not wait behind an ordered one; only then can the waiter finish.
TEST_F(Runner, AsyncCommandsRunWhileAnOrderedOneWaits) {
  std::promise<CommandResult> waiting;
  auto waited = waiting.get_future();
  backend_->call("wait_for_release", Json::object(), [&](CommandResult r) { waiting.set_value(std::move(r)); });
  ASSERT_TRUE(call_now(*backend_, "release").ok());
  CommandResult answer = waited.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, Json("released"));
}

// An unknown name and an argument of the wrong type are both refused before any handler runs; the
// empty log_ proves record never started.
TEST_F(Runner, RefusedCallsRunNoHandler) {
  auto unknown = call_now(*backend_, "no_such_command", Json{{"paths", Json::array()}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Неизвестная команда: no_such_command");

  // The string "1" is refused for an Integer argument, even though it holds a number.
  auto wrong = call_now(*backend_, "record", Json{{"n", "1"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Команда record: неверный аргумент n");

  std::lock_guard lock(mu_);
  EXPECT_TRUE(log_.empty());
}

// A handler's exception becomes a fixed generic text, not its own message "x". A later ordered
// call still succeeding shows the ordered runner survived the throw.
TEST_F(Runner, AThrowingHandlerAnswersTheGenericText) {
  auto answer = call_now(*backend_, "throws");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Что-то пошло не так");
  EXPECT_TRUE(call_now(*backend_, "record", Json{{"n", 1}}).ok()) << "the command thread lives on";
}

}  // namespace
}  // namespace korvel::app

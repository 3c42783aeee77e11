// A small backend for the shell's tests: commands run one at a time on a
// command thread of their own, events go through the real EventHub.
//
//   echo   answers its arguments
//   fail   answers the error args.text
//   burst  emits args.count events "tick" {"n": 0, 1, …} from two threads
//          at once, then answers null
//   any other name answers null and is recorded (the tray's commands)
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "common/events.h"

namespace korvel::testing {

class TestBackend : public Backend {
 public:
  TestBackend();
  ~TestBackend() override;

  void call(const std::string& name, nlohmann::ordered_json args, CommandDone done) override;
  int listen(EventListener listener) override { return hub_.listen(std::move(listener)); }
  void unlisten(int id) override { hub_.unlisten(id); }
  void on_show_request(std::function<void()> show) override;

  // Asks for the window from another thread, as a second start of Korvel does.
  void request_show();

  // Names of the commands run so far, in order.
  std::vector<std::string> commands_run();

 private:
  struct Queued {
    std::string name;
    nlohmann::ordered_json args;
    CommandDone done;
  };
  void serve();
  CommandResult run(const std::string& name, const nlohmann::ordered_json& args);

  EventHub hub_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;              // guarded by mu_
  std::vector<std::string> run_;          // guarded by mu_
  std::function<void()> show_;            // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::mutex emit_mu_;                    // orders the burst's numbering with its emission
  int next_tick_ = 0;                     // guarded by emit_mu_
  std::thread worker_;
};

}  // namespace korvel::testing

/*
 * Runs queued commands in order on one worker thread, which the constructor starts, and records
 * each name as the worker takes it. The destructor sets stopping_ under mu_, wakes the worker and
 * joins it. The worker returns only when the queue is empty, so commands already queued still run.
 */
#include "test_backend.h"

namespace korvel::testing {

TestBackend::TestBackend() : worker_([this] { serve(); }) {}

TestBackend::~TestBackend() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void TestBackend::call(const std::string& name, nlohmann::ordered_json args, CommandDone done) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({name, std::move(args), std::move(done)});
  }
  wake_.notify_one();
}

void TestBackend::on_show_request(std::function<void()> show) {
  std::lock_guard lock(mu_);
  show_ = std::move(show);
}

void TestBackend::request_show() {
  std::function<void()> show;
  {
    std::lock_guard lock(mu_);
    show = show_;
  }
  // show runs on a fresh thread that is joined at once, so the callback runs off the caller's
  // thread, yet request_show returns only after it finishes.
  std::thread([show] {
    if (show) show();
  }).join();
}

std::vector<std::string> TestBackend::commands_run() {
  std::lock_guard lock(mu_);
  return run_;
}

void TestBackend::serve() {
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      run_.push_back(next.name);
    }
    // done is called outside the lock, so a callback can queue another command without deadlock.
    next.done(run(next.name, next.args));
  }
}

CommandResult TestBackend::run(const std::string& name, const nlohmann::ordered_json& args) {
  if (name == "echo") return args;
  if (name == "fail") return fail(args.value("text", std::string()));
  if (name == "burst") {
    int count = args.value("count", 0);
    auto emit_share = [this](int share) {
      for (int i = 0; i < share; ++i) {
        // Taking the lock for each emission keeps the number and its emission together. Work is
        // split count/2 and the rest: 100 gives 50 and 50, and 7 gives 3 and 4.
        std::lock_guard lock(emit_mu_);
        hub_.emit("tick", {{"n", next_tick_++}});
      }
    };
    std::thread first(emit_share, count / 2);
    std::thread second(emit_share, count - count / 2);
    first.join();
    second.join();
  }
  // burst and unknown names both answer null.
  return nlohmann::ordered_json(nullptr);
}

}  // namespace korvel::testing

// StagedFeed: hands a byte stream to a consumer on a thread of its own, one
// stage of up to `stage_bytes` at a time, so that the consumer's work on one
// stage (decrypting and writing a downloaded megabyte) overlaps the arrival
// of the next. At most two stages are held: the one filling and the one being
// consumed. Private to the Safe module.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel::safe {

class StagedFeed {
 public:
  // `consume` runs on the feed's thread, one stage at a time, in order; it
  // answers false to stop the stream.
  using Consume = std::function<bool(std::span<const uint8_t> stage)>;

  StagedFeed(std::size_t stage_bytes, Consume consume);
  // Waits for the stage under way; a stage still filling is dropped.
  ~StagedFeed();
  StagedFeed(const StagedFeed&) = delete;
  StagedFeed& operator=(const StagedFeed&) = delete;

  // Adds bytes; false once `consume` refused a stage (nothing more is
  // consumed after that).
  bool push(std::string_view bytes);
  // Hands over what is still filling and waits until everything is
  // consumed; false when `consume` refused a stage.
  bool finish();

 private:
  // Waits until the stage handed over last is consumed; under `lock`.
  void wait_consumed(std::unique_lock<std::mutex>& lock);
  void hand_over(std::unique_lock<std::mutex>& lock);
  void run();

  const std::size_t stage_bytes_;
  const Consume consume_;
  std::vector<uint8_t> filling_;  // the caller's alone
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> handed_;  // the feed thread's while `handed_ready_`
  bool handed_ready_ = false;    // guarded by mu_
  bool refused_ = false;         // guarded by mu_
  bool closing_ = false;         // guarded by mu_
  std::thread worker_;
};

}  // namespace korvel::safe

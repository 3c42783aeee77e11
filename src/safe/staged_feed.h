// StagedFeed: hands a byte stream to a consumer on a thread of its own, one
// stage of up to `stage_bytes` at a time, so that the consumer's work on one
// stage (decrypting and writing a downloaded megabyte) overlaps the arrival
// of the next. At most `depth` stages are held: the one filling, those
// waiting and the one being consumed; the waiting ones let either side run
// ahead for a while when the other is kept off the processor. Private to the
// Safe module.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // `depth` (at least 2) is how many stages may be held at once. The first
  // stage is of `first_stage_bytes` when given (a header before the
  // stage-sized records of a stream).
  StagedFeed(std::size_t stage_bytes, Consume consume, std::size_t depth = 2, std::size_t first_stage_bytes = 0);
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
  // Waits until there is room for one more waiting stage; under `lock`.
  void wait_room(std::unique_lock<std::mutex>& lock);
  void hand_over(std::unique_lock<std::mutex>& lock);
  void run();

  const std::size_t stage_bytes_;
  const Consume consume_;
  const std::size_t depth_;
  std::size_t filling_bytes_;     // the size of the stage filling; the caller's alone
  std::vector<uint8_t> filling_;  // the caller's alone
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> waiting_;  // guarded by mu_
  std::vector<std::vector<uint8_t>> spare_;   // consumed stages for reuse; guarded by mu_
  bool consuming_ = false;                    // guarded by mu_
  bool refused_ = false;                      // guarded by mu_
  bool closing_ = false;                      // guarded by mu_
  std::thread worker_;
};

}  // namespace korvel::safe

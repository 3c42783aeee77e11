/*
 * Runs `tick` forever on a detached thread whose lambda holds the shared pointer, so the service
 * stays alive while the loop runs.
 */
#include <chrono>
#include <thread>

#include "updates/updates.h"

namespace korvel::updates {

void start_update_thread(std::shared_ptr<UpdateService> service) {
  std::thread([service = std::move(service)] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    for (;;) {
      service->tick();
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  }).detach();
}

}  // namespace korvel::updates

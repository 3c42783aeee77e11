// The backend of one running Korvel: the command table, the command thread
// and worker pools that run it, the events of `Shared`, and (when start-up
// opened it) the local socket that serves the same table to korvelctl.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/backend.h"
#include "app/command_table.h"
#include "app/commands.h"
#include "app/socket_service.h"
#include "app/work_queue.h"

namespace korvel::app {

class LocalBackend : public Backend {
 public:
  // `socket` may be null (no socket served); when given it is attached here
  // and stops before the command threads do. `quit` answers a quit request
  // from another start (korvel --quit); empty, such requests are refused.
  LocalBackend(Services services, CommandTable table, std::unique_ptr<SocketService> socket,
               std::function<void()> quit = {});
  ~LocalBackend() override;

  void call(const std::string& name, nlohmann::ordered_json args, CommandDone done) override;
  int listen(EventListener listener) override;
  void unlisten(int id) override;
  void on_show_request(std::function<void()> show) override;

  // Asks the window to show itself; does nothing until a window registered.
  void request_show();

  const Services& services() const { return services_; }

  // Workers of the Async commands, and the separate ones of the Transfer
  // commands: however many transfers run, Async commands keep theirs.
  static constexpr int kAsyncWorkers = 3;
  static constexpr int kTransferWorkers = 3;

 private:
  Services services_;
  CommandTable table_;
  std::mutex show_mu_;
  std::function<void()> show_;  // guarded by show_mu_
  // Declared last: destroyed first, so no queued job outlives the table.
  WorkQueue ordered_{1};
  WorkQueue async_{kAsyncWorkers};
  WorkQueue transfers_{kTransferWorkers};
  std::unique_ptr<SocketService> socket_;
};

}  // namespace korvel::app

/*
 * Runs each command of the table on one of three work queues and reports its outcome to the
 * caller's `done` callback. `call` looks the name up, decodes the arguments against the command's
 * declared types, and pushes a job onto the queue its `Run` kind picks. Events are passed straight
 * through to the hub of `Shared`. A window registers a show callback with `on_show_request`, and
 * the socket, once attached, reaches it through `request_show`.
 */
#include "app/local_backend.h"

#include <cstdio>
#include <exception>

#include "app/socket_service.h"

namespace korvel::app {
namespace {

// A handler that throws has a fault; the window gets the generic text instead
// of the whole program ending on its command thread.
CommandResult run_guarded(const Command& command, const Args& args) {
  // Exceptions derived from std::exception are written to stderr with the command's name, and the
  // caller gets the generic failure text instead.
  try {
    return command.handler(args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "command %s: %s\n", command.name.c_str(), error.what());
  }
  return fail(std::string("Что-то пошло не так"));
}

}  // namespace

LocalBackend::LocalBackend(Services services, CommandTable table, std::unique_ptr<SocketService> socket,
                           std::function<void()> quit)
    : services_(std::move(services)), table_(std::move(table)), socket_(std::move(socket)) {
  // The socket's show requests are routed to `request_show`, so they wait for a window in the same
  // way; `quit` goes to the socket unchanged.
  if (socket_) socket_->attach(*this, [this] { request_show(); }, std::move(quit));
}

LocalBackend::~LocalBackend() = default;

void LocalBackend::call(const std::string& name, nlohmann::ordered_json args, CommandDone done) {
  const Command* command = table_.find(name);
  if (!command) {
    // Failures found before any handler runs are still answered through the async queue, so `done`
    // runs on a worker here as well.
    async_.push([text = unknown_command_text(name), done = std::move(done)] { done(fail(text)); });
    return;
  }
  auto decoded = decode_args(command->name, command->args, args);
  if (!decoded.ok()) {
    async_.push([text = decoded.error(), done = std::move(done)] { done(fail(text)); });
    return;
  }
  // Async goes to `async_` and Transfer to `transfers_`; every other kind goes to `ordered_`,
  // whose single worker runs those commands one at a time in call order.
  WorkQueue& queue = command->run == Run::Async ? async_ : command->run == Run::Transfer ? transfers_ : ordered_;
  queue.push([command, args = std::move(*decoded), done = std::move(done)] { done(run_guarded(*command, args)); });
}

int LocalBackend::listen(EventListener listener) { return services_.shared->events().listen(std::move(listener)); }

void LocalBackend::unlisten(int id) { services_.shared->events().unlisten(id); }

void LocalBackend::on_show_request(std::function<void()> show) {
  std::lock_guard lock(show_mu_);
  show_ = std::move(show);
}

void LocalBackend::request_show() {
  std::function<void()> show;
  {
    std::lock_guard lock(show_mu_);
    // The callback is copied under the lock and called outside it, so a show callback that itself
    // calls `on_show_request` cannot deadlock on `show_mu_`.
    show = show_;
  }
  if (show) show();
}

}  // namespace korvel::app

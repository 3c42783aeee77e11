// Handing work to the GTK main loop from any thread.
#pragma once

#include <functional>
#include <memory>

#include <glib.h>

namespace korvel::shell {

// Runs `task` once on the default main context, later, even when called from
// the main thread itself (so a caller is never re-entered).
inline void post_to_main_loop(std::function<void()> task) {
  using Task = std::function<void()>;
  auto boxed = std::make_unique<Task>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); });
}

}  // namespace korvel::shell

// `korvel --quit`: the desktop menu's «Выйти из программы» for desktops
// without a tray, where the running Korvel has no menu of its own.
#include <cstdio>

#include "app/app.h"
#include "app/socket_service.h"
#include "platform/dirs.h"
#include "platform/local_socket.h"

namespace korvel::app {

int run_quit() {
  auto data_dir = platform::data_dir();
  if (!data_dir.ok()) {
    std::fprintf(stderr, "korvel --quit: %s\n", data_dir.error().text.c_str());
    return 1;
  }
  auto socket = socket_path_for(*data_dir);
  if (!socket.ok()) {
    std::fprintf(stderr, "korvel --quit: %s\n", socket.error().text.c_str());
    return 1;
  }
  auto connection = platform::LocalClient::connect(*socket);
  if (!connection.ok()) {
    std::fprintf(stderr, "Korvel не запущен\n");
    return 0;
  }
  if (!(*connection)->write_line(json_line({{"id", "quit"}, {"quit", true}}))) {
    std::fprintf(stderr, "korvel --quit: запрос не отправлен\n");
    return 1;
  }
  // The answer comes first; then the end of the stream means the process
  // is gone.
  bool accepted = false;
  while (auto line = (*connection)->read_line()) {
    auto answer = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (!answer.is_object() || !answer.contains("id") || answer["id"] != "quit") continue;
    accepted = answer.contains("ok") && answer["ok"] == true;
    if (!accepted) break;
  }
  if (!accepted) {
    std::fprintf(stderr, "korvel --quit: запущенный Korvel не принял запрос\n");
    return 1;
  }
  return 0;
}

}  // namespace korvel::app

// The backend served on the local socket (see platform/local_socket.h for
// the transport and who may connect). One JSON text per line each way:
//
//   {"id": ID, "command": NAME, "args": {...}}
//       → {"id": ID, "ok": true, "result": VALUE}
//       | {"id": ID, "ok": false, "error": TEXT}
//   {"id": ID, "subscribe": "events"}
//       → {"id": ID, "ok": true}, then {"event": NAME, "payload": VALUE} for
//         every later event, in order
//   {"show": true}   asks the window to show itself (answered only when an
//                    "id" is given)
//   {"quit": true}   asks this Korvel to end (answered only when an "id" is
//                    given; refused where quitting is not allowed). The
//                    connection closes when the process has ended.
//
// ID is any JSON value and is echoed back; several requests may be in flight
// on one connection and their answers come as each finishes. A line that is
// not one of these is answered with "Неверный запрос" and id null (or the
// line's id when it has one).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/backend.h"
#include "common/result.h"
#include "platform/local_socket.h"

namespace korvel::app {

class SocketService {
 public:
  // Listens on `path`. Fails with AlreadyRunning while another Korvel
  // answers there: this is the single-instance lock.
  static Result<std::unique_ptr<SocketService>, platform::LocalSocketError> start(const std::filesystem::path& path);

  // Stops listening and ends every conversation (see LocalServer).
  ~SocketService();

  // Connections made before the backend exists wait for this call.
  // `backend` must outlive the service. An empty `quit` refuses quit
  // requests.
  void attach(Backend& backend, std::function<void()> show, std::function<void()> quit);

  struct Hub;

 private:
  SocketService(std::shared_ptr<Hub> hub, std::unique_ptr<platform::LocalServer> server);

  std::shared_ptr<Hub> hub_;
  std::unique_ptr<platform::LocalServer> server_;
};

// The socket of the Korvel that uses `data_dir`: the user's runtime folder
// joined with "korvel-" and a hash of the folder's path, so each data folder
// has its own instance.
Result<std::filesystem::path> socket_path_for(const std::filesystem::path& data_dir);

// Writes a JSON value on one line; invalid UTF-8 in texts (a folder name made
// of other bytes) is replaced rather than refused.
std::string json_line(const nlohmann::ordered_json& value);

}  // namespace korvel::app

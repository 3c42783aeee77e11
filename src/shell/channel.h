// The command channel: the page's only way to the backend, served under
// korvel://app/ipc/ on the page's own scheme.
//
//   POST ipc/call    {"command": name, "args": {…}}
//                    → {"ok": true, "result": value} or {"ok": false, "error": text}
//   POST ipc/shell   {"call": "pick", "args": {"title", "multiple", "directory"}}
//                    {"call": "open", "args": {"target"}}   → the same envelope
//   POST ipc/events  {"after": n or null}
//                    → {"seq": n, "events": [{"seq", "event", "payload"}, …]}
//
// A call is handed to the backend and answered when its command finishes; the
// GUI thread never waits for one. An events request is answered at once when
// events newer than `after` exist (or when `after` is null, with the current
// number only), otherwise it is held until one arrives or the poll times out
// with no events. A body that is not such JSON is answered with status 400
// and {"ok": false, "error": text}; another route 404; another method 405.
//
// Lives on the GUI thread.
#pragma once

#include <gtk/gtk.h>
#include <memory>
#include <string_view>
#include <webkit2/webkit2.h>

#include "app/backend.h"

namespace korvel::shell {

class EventFeed;

class Channel {
 public:
  // `parent` is the window the pickers belong to; it must outlive the channel.
  // A non-empty `scripted_picks` names the answer file of answer_scripted_pick.
  Channel(std::shared_ptr<Backend> backend, GtkWindow* parent, std::string scripted_picks = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Answers `request` for korvel://app/ipc/`route`.
  void handle(WebKitURISchemeRequest* request, std::string_view route);

 private:
  void handle_call(WebKitURISchemeRequest* request, const nlohmann::ordered_json& body);
  void handle_shell(WebKitURISchemeRequest* request, const nlohmann::ordered_json& body);
  void handle_events(WebKitURISchemeRequest* request, const nlohmann::ordered_json& body);

  std::shared_ptr<Backend> backend_;
  GtkWindow* parent_;
  std::string scripted_picks_;
  std::shared_ptr<EventFeed> feed_;
  int listener_id_ = 0;
};

}  // namespace korvel::shell

/*
 * Serves the page's command channel. handle checks the route, method, body size and JSON shape,
 * then passes the parsed object to one of three handlers. Calls go to the backend and are answered
 * from its callback through the main loop; shell calls show the chooser or open a target and
 * answer when those finish. EventFeed sits between the backend's listener and the page's event
 * polls: the listener appends from any thread, one coalesced wake on the GUI thread answers held
 * polls, and a timeout answers any poll still held. Every answer, success or not, leaves through
 * respond_json.
 */
#include "shell/channel.h"

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "shell/content.h"
#include "shell/desktop.h"
#include "shell/event_log.h"
#include "shell/glib_ptr.h"
#include "shell/main_loop.h"

namespace korvel::shell {
namespace {

// Largest body read_body accepts; a body even one byte over it is refused as a whole rather than
// cut short.
constexpr size_t kMaxBody = 1024 * 1024;
// Ring size handed to the feed's EventLog.
constexpr size_t kKeptEvents = 1000;
// Held polls end empty after this long, so the page notices a dead channel.
constexpr unsigned kPollSeconds = 25;
// The one error text that every rejected request carries, whatever its status.
constexpr char kBadRequest[] = "Неверный запрос к программе";

using json = nlohmann::ordered_json;

// The envelope the page reads for every ipc answer: "ok" tells which of "result" or "error" is
// present.
json success(json result) { return {{"ok", true}, {"result", std::move(result)}}; }
json failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The request body, or none when it is missing, unreadable or too big.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  // A request with no body stream counts as an empty body, which handle then rejects with 400
  // because it does not parse as an object.
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return std::string();
  std::string body;
  char chunk[16384];
  for (;;) {
    gssize got = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (got < 0) return std::nullopt;
    if (got == 0) return body;
    // Checked before appending, so the string never grows past kMaxBody; a read error and an
    // oversized body both end as nullopt.
    if (body.size() + static_cast<size_t>(got) > kMaxBody) return std::nullopt;
    body.append(chunk, static_cast<size_t>(got));
  }
}

// Finishes `request` on the main loop with `answer`; callable from any thread.
void answer_later(GObjectPtr<WebKitURISchemeRequest> request, json answer) {
  // GObjectPtr is move-only, but post_to_main_loop stores a std::function, which must be copyable;
  // sharing the reference makes the lambda copyable while the reference is still dropped once,
  // after the answer.
  auto shared_request = std::shared_ptr<WebKitURISchemeRequest>(request.release(), GObjectUnref());
  post_to_main_loop([shared_request, answer = std::move(answer)]() {
    respond_json(shared_request.get(), 200, answer);
  });
}

bool flag(const json& args, const char* key) {
  auto it = args.find(key);
  // Only a JSON true counts: "true", 1 or a missing key all read as false.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

json to_envelope(CommandResult result) {
  if (result.ok()) return success(std::move(result).value());
  return failure(result.error());
}

}  // namespace

// The events the page has not read yet, and the polls waiting for them. The
// backend's listener appends from any thread; everything else runs on the GUI
// thread.
class EventFeed : public std::enable_shared_from_this<EventFeed> {
 public:
  // A poll still held when the feed goes away is answered with whatever lies above its number. Its
  // timeout is removed first, so on_expired never looks for it.
  ~EventFeed() {
    for (auto& [id, waiter] : waiters_) {
      g_source_remove(waiter.timeout);
      respond_json(waiter.request.get(), 200, to_json(log_.since(waiter.after)));
    }
  }

  void append(const std::string& event, const json& payload) {
    log_.append(event, payload);
    // Coalesces wakes: while one wake is queued, further appends only log. The queued wake sees
    // all of them because it reads the log when it runs.
    if (wake_pending_.exchange(true)) return;
    // The weak pointer makes a wake that was queued just before the feed was destroyed do nothing.
    post_to_main_loop([weak = weak_from_this()]() {
      if (auto feed = weak.lock()) feed->wake();
    });
  }

  void wait(WebKitURISchemeRequest* request, std::optional<uint64_t> after) {
    EventBatch batch = log_.since(after);
    // Answered at once when the reader has no number, when events lie above it, or when its number
    // is at or past the log's; for example after 9 against seq 7 gives {"seq":7,"events":[]}. Only
    // a number below seq with nothing kept above it is held.
    if (!after || !batch.events.empty() || *after >= batch.seq) {
      respond_json(request, 200, to_json(batch));
      return;
    }
    // Ids only grow and are never reused, so an expiry that fires for an already answered poll
    // finds no entry instead of a newer waiter.
    uint64_t id = ++last_waiter_;
    // The timeout source owns the Expiry and frees it through its destroy notify, whether the
    // source fires or is removed by wake or the destructor.
    auto expiry = std::make_unique<Expiry>(Expiry{weak_from_this(), id});
    guint timeout = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kPollSeconds, &EventFeed::on_expired,
                                               expiry.release(), [](gpointer data) {
                                                 std::unique_ptr<Expiry>(static_cast<Expiry*>(data));
                                               });
    // Takes its own reference so the request stays alive while held, after handle has returned.
    waiters_.emplace(id, Waiter{ref_object(request), *after, timeout});
  }

 private:
  struct Waiter {
    GObjectPtr<WebKitURISchemeRequest> request;
    uint64_t after = 0;
    guint timeout = 0;
  };
  struct Expiry {
    std::weak_ptr<EventFeed> feed;
    uint64_t waiter;
  };

  // Answers every waiting poll that now has events.
  void wake() {
    // Cleared before the log is read, so an append racing with this wake queues a new wake instead
    // of being missed.
    wake_pending_ = false;
    // A waiter stays held while nothing lies above its number. For each answered waiter the
    // timeout is removed first, so on_expired cannot answer it a second time.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      EventBatch batch = log_.since(it->second.after);
      if (batch.events.empty()) {
        ++it;
        continue;
      }
      g_source_remove(it->second.timeout);
      respond_json(it->second.request.get(), 200, to_json(batch));
      it = waiters_.erase(it);
    }
  }

  // Runs on the GUI thread after kPollSeconds and answers the held poll with whatever lies above
  // its number. Returning G_SOURCE_REMOVE makes the source fire once and runs the Expiry's destroy
  // notify.
  static gboolean on_expired(gpointer data) {
    auto* expiry = static_cast<Expiry*>(data);
    if (auto feed = expiry->feed.lock()) {
      auto it = feed->waiters_.find(expiry->waiter);
      if (it != feed->waiters_.end()) {
        respond_json(it->second.request.get(), 200, to_json(feed->log_.since(it->second.after)));
        feed->waiters_.erase(it);
      }
    }
    return G_SOURCE_REMOVE;
  }

  EventLog log_{kKeptEvents};
  std::atomic<bool> wake_pending_{false};
  std::map<uint64_t, Waiter> waiters_;  // GUI thread only
  uint64_t last_waiter_ = 0;            // GUI thread only
};

// The listener captures only a weak pointer, so an event delivered after the feed is gone is
// dropped rather than touching freed memory.
Channel::Channel(std::shared_ptr<Backend> backend, GtkWindow* parent, std::string scripted_picks)
    : backend_(std::move(backend)),
      parent_(parent),
      scripted_picks_(std::move(scripted_picks)),
      feed_(std::make_shared<EventFeed>()) {
  listener_id_ = backend_->listen(
      [feed = std::weak_ptr<EventFeed>(feed_)](const std::string& event, const json& payload) {
        if (auto alive = feed.lock()) alive->append(event, payload);
      });
}

// Unlistening stops new appends; the feed goes when feed_ is released, and its destructor answers
// any held poll.
Channel::~Channel() { backend_->unlisten(listener_id_); }

// The checks run in a fixed order, and a request gets the status of the first one it fails:
// unknown route 404, a method other than POST 405, an unreadable or oversized body 413, JSON that
// is not an object 400.
void Channel::handle(WebKitURISchemeRequest* request, std::string_view route) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  bool known = route == "call" || route == "shell" || route == "events";
  if (!known) {
    respond_json(request, 404, failure(kBadRequest));
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0) {
    respond_json(request, 405, failure(kBadRequest));
    return;
  }
  std::optional<std::string> body = read_body(request);
  if (!body) {
    respond_json(request, 413, failure(kBadRequest));
    return;
  }
  // Parsing without exceptions yields a discarded value on bad text. That value, arrays such as
  // "[1]" and plain scalars all fail the object test.
  json parsed = json::parse(*body, nullptr, false);
  if (!parsed.is_object()) {
    respond_json(request, 400, failure(kBadRequest));
    return;
  }
  if (route == "call") {
    handle_call(request, parsed);
  } else if (route == "shell") {
    handle_shell(request, parsed);
  } else {
    handle_events(request, parsed);
  }
}

void Channel::handle_call(WebKitURISchemeRequest* request, const json& body) {
  auto command = body.find("command");
  auto args = body.find("args");
  // Arguments may be absent, null or an object; anything else, such as a list, is refused.
  bool args_ok = args == body.end() || args->is_object() || args->is_null();
  if (command == body.end() || !command->is_string() || !args_ok) {
    respond_json(request, 400, failure(kBadRequest));
    return;
  }
  // For example {"command":"status"} reaches the backend as status with {}.
  json call_args = args == body.end() || args->is_null() ? json::object() : *args;
  // The request is answered only from the backend's callback; a failed command still comes back
  // with status 200 and "ok": false.
  backend_->call(command->get<std::string>(), std::move(call_args),
                 [pending = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(ref_object(request))](
                     CommandResult result) mutable {
                   // The mutable lambda moves the held reference into answer_later, which finishes
                   // the request on the main loop.
                   answer_later(std::move(*pending), to_envelope(std::move(result)));
                 });
}

void Channel::handle_shell(WebKitURISchemeRequest* request, const json& body) {
  auto call = body.find("call");
  // value() returns a present "args" as it is, so here, unlike in ipc/call, an explicit null fails
  // the object check and is refused.
  json args = body.value("args", json::object());
  if (call == body.end() || !call->is_string() || !args.is_object()) {
    respond_json(request, 400, failure(kBadRequest));
    return;
  }
  // Shared so that the copies of finish held by done and by open_target's callback all keep one
  // reference to the request.
  auto finish = [held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(ref_object(request))](json answer) {
    respond_json(held->get(), 200, answer);
  };
  if (*call == "pick") {
    PickRequest pick_request;
    auto title = args.find("title");
    pick_request.title = title != args.end() && title->is_string() ? title->get<std::string>() : "";
    pick_request.what = flag(args, "directory") ? PickWhat::Folders : PickWhat::Files;
    pick_request.count = flag(args, "multiple") ? PickCount::Several : PickCount::One;
    std::function<void(json)> done = [finish](json chosen) { finish(success(std::move(chosen))); };
    // A named answer file, when it exists, answers this pick; when no file is named or the file is
    // gone, the real chooser is shown. Both paths answer through done, which wraps the chosen
    // value in a success envelope.
    if (scripted_picks_.empty() || !answer_scripted_pick(scripted_picks_, done)) pick(parent_, pick_request, std::move(done));
  } else if (*call == "open" && args.contains("target") && args["target"].is_string()) {
    open_target(args["target"].get<std::string>(), [finish](Result<void> opened) {
      finish(opened.ok() ? success(nullptr) : failure(opened.error().text));
    });
  } else {
    respond_json(request, 400, failure(kBadRequest));
  }
}

void Channel::handle_events(WebKitURISchemeRequest* request, const json& body) {
  auto after = body.find("after");
  // A missing or null "after" starts a reader, which gets the current number and no events.
  if (after == body.end() || after->is_null()) {
    feed_->wait(request, std::nullopt);
  } else if (after->is_number_unsigned()) {
    feed_->wait(request, after->get<uint64_t>());
  } else {
    respond_json(request, 400, failure(kBadRequest));
  }
}

}  // namespace korvel::shell

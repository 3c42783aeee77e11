// The Safe's commands. All but `safe_lock` run on worker threads: they wait
// for the server, PBKDF2 or the disk. Uploads and downloads, which may take
// as long as the file and the line need, have workers of their own, so a
// listing or the window's `safe_state` poll never waits behind them. Each
// command takes its own copies of the API client and of the key first, so
// sign-out, a lock or expiry meanwhile does not stop it.
#include "app/commands.h"
#include "safe/safe.h"

namespace korvel::app {
namespace {

constexpr char kSignInNeeded[] = "Требуется вход";

using Json = nlohmann::ordered_json;

// Runs `work` with the API client and the open Safe, or fails the way every
// Safe command's prologue does.
template <typename Work>
CommandResult with_open_safe(const Services& services, Work work) {
  auto client = services.shared->api_client();
  if (!client) return fail(std::string(kSignInNeeded));
  auto open = services.safe->unlocked();
  if (!open) return fail(std::move(open).error().text);
  return work(*client, *open);
}

template <typename T>
CommandResult answer(Result<T> result, const std::function<Json(T&)>& to_json) {
  if (!result) return fail(std::move(result).error().text);
  return to_json(*result);
}

CommandResult null_or_error(Result<void> result) {
  if (!result) return fail(std::move(result).error().text);
  return Json(nullptr);
}

}  // namespace

void register_safe_commands(CommandTable& table, const Services& services) {
  table.add({"safe_state", Run::Async, {}, [services](const Args&) -> CommandResult {
               // Expiry is applied even when nobody is signed in.
               const bool open = services.safe->is_open();
               auto client = services.shared->api_client();
               if (!client) return fail(std::string(kSignInNeeded));
               auto enabled = safe::enabled(*client);
               if (!enabled) return fail(std::move(enabled).error().text);
               return Json{{"enabled", *enabled}, {"open", open}};
             }});
  table.add({"safe_unlock",
             Run::Async,
             {{"secret", ArgType::Text}, {"recovery", ArgType::Boolean}},
             [services](const Args& args) -> CommandResult {
               // The epoch is taken before the client: sign-out locks the
               // Safe once the client is out, so an unlock that still got
               // the client finds its key refused.
               const auto started = services.safe->epoch();
               auto client = services.shared->api_client();
               if (!client) return fail(std::string(kSignInNeeded));
               auto kind = args.boolean("recovery") ? safe::Secret::RecoveryKey : safe::Secret::Phrase;
               auto unlocked = safe::unlock(*client, args.text("secret"), kind);
               if (!unlocked) return fail(std::move(unlocked).error().text);
               return null_or_error(services.safe->open(*unlocked, started));
             }});
  table.add({"safe_lock", Run::Ordered, {}, [services](const Args&) -> CommandResult {
               services.safe->lock();
               return Json(nullptr);
             }});
  table.add({"safe_list", Run::Async, {{"folderId", ArgType::IntegerOrNull}}, [services](const Args& args) {
               return with_open_safe(services, [&](const api::ApiClient& client, const safe::OpenSafe& open) {
                 const int64_t folder = args.integer_or_null("folderId").value_or(open.root_id);
                 return answer<safe::SafeListing>(safe::list_folder(client, open, folder),
                                                  [](safe::SafeListing& listing) { return listing.to_json(); });
               });
             }});
  table.add({"safe_mkdir",
             Run::Async,
             {{"folderId", ArgType::Integer}, {"name", ArgType::Text}},
             [services](const Args& args) {
               return with_open_safe(services, [&](const api::ApiClient& client, const safe::OpenSafe& open) {
                 return null_or_error(safe::make_folder(client, open, args.integer("folderId"), args.text("name")));
               });
             }});
  table.add({"safe_rename",
             Run::Async,
             {{"folderId", ArgType::Integer}, {"nodeId", ArgType::Integer}, {"name", ArgType::Text}},
             [services](const Args& args) {
               return with_open_safe(services, [&](const api::ApiClient& client, const safe::OpenSafe& open) {
                 return null_or_error(safe::rename(client, open, args.integer("folderId"), args.integer("nodeId"),
                                                   args.text("name")));
               });
             }});
  table.add({"safe_delete", Run::Async, {{"nodeIds", ArgType::IntegerArray}}, [services](const Args& args) {
               return with_open_safe(services, [&](const api::ApiClient& client, const safe::OpenSafe&) -> CommandResult {
                 auto confirmation = client.create_confirmation(args.integers("nodeIds"));
                 if (!confirmation) return fail(confirmation.error().command_text());
                 return Json(std::move(*confirmation));
               });
             }});
  table.add({"safe_upload",
             Run::Transfer,
             {{"folderId", ArgType::Integer}, {"paths", ArgType::TextArray}},
             [services](const Args& args) {
               return with_open_safe(services, [&](const api::ApiClient& client, const safe::OpenSafe& open) {
                 return answer<int64_t>(
                     safe::upload(client, *services.safe, open, args.integer("folderId"), args.texts("paths")),
                     [](int64_t& count) { return Json(count); });
               });
             }});
  table.add({"safe_download",
             Run::Transfer,
             {{"nodeId", ArgType::Integer},
              {"name", ArgType::Text},
              {"storedSize", ArgType::Integer},
              {"folder", ArgType::Text}},
             [services](const Args& args) {
               return with_open_safe(services, [&](const api::ApiClient& client, const safe::OpenSafe& open) {
                 return answer<std::string>(safe::download(client, open, args.integer("nodeId"), args.text("name"),
                                                           args.integer("storedSize"), args.text("folder")),
                                            [](std::string& path) { return Json(path); });
               });
             }});
}

}  // namespace korvel::app

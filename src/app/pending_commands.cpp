// The commands of the pending deletions: bring items back from the drive, or
// delete them there through a confirmation with codes.
#include "app/commands.h"
#include "engine/engine.h"

namespace korvel::app {
namespace {

// An engine error becomes the command's failure text; otherwise the engine's JSON answer is
// returned converted to `ordered_json`.
CommandResult confirmation_result(Result<nlohmann::json, std::string> answer) {
  if (!answer) return fail(std::move(answer).error());
  return nlohmann::ordered_json(std::move(*answer));
}

}  // namespace

void register_pending_commands(CommandTable& table, const Services& services) {
  // All four commands run as Ordered, so they go through the backend's single ordered worker one
  // after another. `restore` and `cancel_confirmation` answer null.
  table.add({"restore", Run::Ordered, {{"paths", ArgType::TextArray}}, [services](const Args& args) -> CommandResult {
               engine::restore(*services.shared, args.texts("paths"));
               return nlohmann::ordered_json(nullptr);
             }});
  table.add({"delete_remote", Run::Ordered, {{"paths", ArgType::TextArray}}, [services](const Args& args) {
               return confirmation_result(engine::delete_remote(*services.shared, args.texts("paths")));
             }});
  // Takes the confirmation's id, the factor and the code as texts. Its answer, like
  // `delete_remote`'s, goes through `confirmation_result`, so the window gets the engine's next
  // confirmation state or its error text.
  table.add({"submit_factor",
             Run::Ordered,
             {{"id", ArgType::Text}, {"factor", ArgType::Text}, {"code", ArgType::Text}},
             [services](const Args& args) {
               return confirmation_result(engine::submit_factor(*services.shared, args.text("id"),
                                                                args.text("factor"), args.text("code")));
             }});
  table.add({"cancel_confirmation", Run::Ordered, {{"id", ArgType::Text}},
             [services](const Args& args) -> CommandResult {
               engine::cancel_confirmation(*services.shared, args.text("id"));
               return nlohmann::ordered_json(nullptr);
             }});
}

}  // namespace korvel::app

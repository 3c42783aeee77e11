// The computer backup's commands: the source list, its schedule and runs.
#include "app/commands.h"
#include "common/product.h"
#include "platform/open.h"

namespace korvel::app {
namespace {

// The answer of commands that return nothing: JSON null.
CommandResult done() { return nlohmann::ordered_json(nullptr); }

// Turns a Result<void> into that null answer, or into its error text shown to the user unchanged.
CommandResult done_or_text(const Result<void>& result) {
  if (!result.ok()) return fail(result.error().text);
  return done();
}

// The copy on the drive in the browser, or the folder in the file manager.
CommandResult open_source(const Services& services, int64_t id, bool remote) {
  // An id with no source, e.g. one removed meanwhile, answers "Папка не найдена" and opens
  // nothing.
  std::optional<store::BackupSource> source = services.backup->find_source(id);
  if (!source) return fail(std::string("Папка не найдена"));
  if (!remote) return done_or_text(platform::open_path(source->path));
  // A source with remote id 42 opens "files/42"; one with no remote id yet opens the general
  // "files" page.
  std::string page = source->remote_id ? "files/" + std::to_string(*source->remote_id) : "files";
  // With no stored "server" setting the product's default server is used; web_address then gives
  // e.g. server + "/files/42".
  std::string server = services.shared->personal().get_setting("server").value_or(product::kDefaultServer);
  return done_or_text(platform::open_uri(web_address(server, page)));
}

}  // namespace

void register_backup_commands(CommandTable& table, const Services& services) {
  auto backup = services.backup;
  // Both return the backup service's JSON as their answer, running on the ordered command thread.
  table.add({"backup_state", Run::Ordered, {}, [backup](const Args&) -> CommandResult { return backup->overview(); }});
  table.add({"backup_suggestions", Run::Ordered, {},
             [backup](const Args&) -> CommandResult { return backup->suggestions(); }});
  // "name" may be absent or null; both reach add as an empty optional.
  table.add({"backup_add", Run::Ordered,
             {{"path", ArgType::Text}, {"kind", ArgType::Text}, {"name", ArgType::TextOrNull}},
             [backup](const Args& args) {
               return done_or_text(backup->add(args.text("path"), args.text("kind"), args.text_or_null("name")));
             }});
  // remove and allow report no failure, so the answer is always null.
  table.add({"backup_remove", Run::Ordered, {{"id", ArgType::Integer}}, [backup](const Args& args) {
               backup->remove(args.integer("id"));
               return done();
             }});
  // A null or missing id reaches request_run as an empty optional; the answer returns once the
  // request is made.
  table.add({"backup_run", Run::Ordered, {{"id", ArgType::IntegerOrNull}}, [backup](const Args& args) {
               backup->request_run(args.integer_or_null("id"));
               return done();
             }});
  table.add({"backup_every", Run::Ordered, {{"id", ArgType::Integer}, {"hours", ArgType::Integer}},
             [backup](const Args& args) {
               return done_or_text(backup->set_every(args.integer("id"), args.integer("hours")));
             }});
  table.add({"backup_allow", Run::Ordered, {{"id", ArgType::Integer}}, [backup](const Args& args) {
               backup->allow(args.integer("id"));
               return done();
             }});
  // Captures all of `services`, since open_source reads the shared settings as well as the backup
  // service.
  table.add({"backup_open", Run::Ordered, {{"id", ArgType::Integer}, {"remote", ArgType::Boolean}},
             [services](const Args& args) {
               return open_source(services, args.integer("id"), args.boolean("remote"));
             }});
}

}  // namespace korvel::app

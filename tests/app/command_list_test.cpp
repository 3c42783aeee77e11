// The manual pages and the README's command table are rendered from one
// list (packaging/man/commands.json); it must name exactly the commands the
// backend answers, each with the arguments it takes.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app_test_support.h"

namespace korvel::app {
namespace {

// "{id, folder}", or "" for a command without arguments, as the list writes them.
std::string args_text(const Command& command) {
  std::string text;
  for (const ArgSpec& spec : command.args) text += (text.empty() ? "{" : ", ") + spec.name;
  return text.empty() ? text : text + "}";
}

TEST(CommandList, TheManualPagesNameEveryCommandWithItsArguments) {
  const char* source = std::getenv("KORVEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::filesystem::path(source) / "packaging" / "man" / "commands.json");
  const nlohmann::json list = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(list.is_object());
  std::map<std::string, std::string> listed;
  for (const auto& row : list["korvelctl"]["commands"]) listed[row.at(0).get<std::string>()] = row.at(1).get<std::string>();

  // The services of a started backend, so every subsystem registers; no
  // handler runs here.
  testing::AppUnderTest app;
  const CommandTable table = build_command_table(app.started().services());
  std::map<std::string, std::string> answered;
  for (const std::string& name : table.names()) answered[name] = args_text(*table.find(name));
  EXPECT_EQ(listed, answered);
}

}  // namespace
}  // namespace korvel::app

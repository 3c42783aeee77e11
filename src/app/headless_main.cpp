// korvel-headless-VERSION: the backend of `korvel --headless` in a program
// built without the window's libraries, which `korvel --headless` starts in
// its own place when it lies beside it. An update replaces that `korvel`,
// not this file.
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/app.h"
#include "platform/memory.h"
#include "platform/program.h"

int main() {
  using namespace korvel;
  platform::use_one_memory_pool();
  std::optional<std::filesystem::path> program;
  if (auto self = platform::executable_path(); self.ok()) {
    const std::filesystem::path korvel = self->parent_path() / "korvel";
    std::error_code ec;
    if (std::filesystem::is_regular_file(korvel, ec)) program = korvel;
  }
  return app::run_headless_here(std::move(program));
}

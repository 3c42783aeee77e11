// korvel-headless-VERSION: the backend of `korvel --headless` in a program
// built without the window's libraries, which `korvel --headless` starts in
// its own place when it lies beside it. An update replaces that `korvel`,
// not this file. `--version` prints "Korvel {version}" and exits.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/app.h"
#include "common/product.h"
#include "platform/memory.h"
#include "platform/program.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::cout << product::kName << ' ' << product::kVersion << '\n';
    return 0;
  }
  platform::use_one_memory_pool();
  std::optional<std::filesystem::path> program;
  if (auto self = platform::executable_path(); self.ok()) {
    const std::filesystem::path korvel = self->parent_path() / "korvel";
    std::error_code ec;
    if (std::filesystem::is_regular_file(korvel, ec)) program = korvel;
  }
  return app::run_headless_here(std::move(program));
}

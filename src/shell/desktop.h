// The desktop's own dialogs and programs as the page uses them: the file and
// folder picker, and opening a path or an address with the default program.
// Called on the GUI thread; `done` runs later on the GUI thread.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace korvel::shell {

enum class PickWhat { Files, Folders };
enum class PickCount { One, Several };

struct PickRequest {
  std::string title;
  PickWhat what = PickWhat::Files;
  PickCount count = PickCount::One;
};

// Shows the system's chooser over `parent`. `done` gets null when nothing
// was chosen, the path for one choice, or an array of paths when several
// may be chosen.
void pick(GtkWindow* parent, const PickRequest& request, std::function<void(nlohmann::ordered_json)> done);

// For a window driven by tests, where no one can work the chooser: when the
// file `answer` exists, its JSON is the answer of this pick and the file is
// removed, so each answer serves one pick. False (nothing done) when there
// is no such file; an unreadable answer is answered as "nothing chosen".
bool answer_scripted_pick(const std::string& answer, std::function<void(nlohmann::ordered_json)>& done);

// Opens an http(s) address in the browser or an absolute path with its
// default program, off the GUI thread. Anything else is refused.
void open_target(std::string target, std::function<void(Result<void>)> done);

// True for addresses the browser should open rather than the window.
bool is_web_address(std::string_view target);

}  // namespace korvel::shell

// The backend as the window, korvelctl and the tests see it: the command
// table and the events.
//
// A command is a name and one JSON object of arguments; it answers one JSON
// value or one Russian error text, which the window shows unchanged. Ordinary
// commands run one at a time, in order, on one command thread; the commands
// the table marks asynchronous run on a small worker pool. `call` never blocks
// its caller on the command itself, so the GUI thread can use it.
//
// Events (`status`, `backup`, `update`) may be emitted from any thread; every
// listener sees all events in one order, the order they were emitted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace korvel {

// A command's answer: its JSON result, or the error text for the user.
using CommandResult = Result<nlohmann::ordered_json, std::string>;
using CommandDone = std::function<void(CommandResult)>;
using EventListener = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Queues `name` with `args`; `done` runs on the thread that ran the command.
  // An unknown name or unreadable arguments answer a Russian error and run
  // nothing.
  virtual void call(const std::string& name, nlohmann::ordered_json args, CommandDone done) = 0;

  // Adds a listener for every later event; returns an id for `unlisten`.
  // Listeners run on the emitting thread, one event at a time, and must not
  // block (the window posts to its main loop).
  virtual int listen(EventListener listener) = 0;
  virtual void unlisten(int id) = 0;

  // Sets what to do when another start of Korvel asks this one to show its
  // window (the headless backend ignores it).
  virtual void on_show_request(std::function<void()> show) = 0;
};

}  // namespace korvel

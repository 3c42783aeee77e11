// A seeded randomized run of the whole system: each step picks, from the
// seed, a local operation, a second-device operation, a user command or a
// fault, with a seeded pause between steps while the device syncs on its
// own; then the faults stop and the invariants are checked. The seed fixes
// every choice and pause; what the device does meanwhile depends on timing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::faults {

struct RunReport {
  uint64_t seed = 0;
  std::vector<std::string> steps;     // what each step did, in order
  std::vector<std::string> problems;  // empty when every invariant held
  std::string text() const;           // the seed, the steps and the problems
};

// Runs one seed with `steps` steps in a world of its own.
RunReport run_seed(uint64_t seed, int steps = 24);

// Seeds to run from the environment variable `name` ("1,2,3"), or none.
std::vector<uint64_t> seeds_from_env(const char* name);

}  // namespace korvel::faults

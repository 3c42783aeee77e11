// The landing intents' statement that the entries' batch write shares;
// private to the store module.
#pragma once

#include <string_view>

#include "store/store.h"

namespace korvel::store {

// Drops the landing intent at `path`, if any. Called with the lock held,
// inside the caller's transaction.
void drop_landing_intent_locked(Database::Connection& c, std::string_view path);

}  // namespace korvel::store

// Statement texts of the store that its own tests look at (their query
// plans); private to the store module.
#pragma once

#include <string_view>

namespace korvel::store {

// Sets both flags on one path and every row under it. The subtree is the
// range of paths from "path/" up to, not including, "path0" ('0' follows '/'
// in byte order), so both halves are searches of the primary key and a call
// costs no walk over the whole table. ?1 the path, ?2 and ?3 the flags, ?4
// the path and "/", ?5 the path and "0".
inline constexpr std::string_view kMarkEntries =
    "UPDATE entries SET missing = ?2, restore = ?3 WHERE path = ?1 OR (path >= ?4 AND path < ?5)";

}  // namespace korvel::store

// OptionalId: a drive row id (a node's or a version's) that may be absent, in
// 8 bytes. A std::optional<int64_t> takes 16, and the views of a pass hold one
// per synced file in several places. The drive's ids are positive row ids, so
// the one value no id takes, the smallest int64_t, stands for "none"; the
// server's records that carry it are refused when read.
//
// It reads like a std::optional<int64_t> and converts to and from one, so the
// database (NULL for none) and the API see the same values as before.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace korvel {

class OptionalId {
 public:
  // The value that stands for none; no id read from outside may be it.
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

  constexpr OptionalId() = default;
  constexpr OptionalId(std::nullopt_t) {}                  // NOLINT: reads as std::optional
  constexpr OptionalId(int64_t id) : id_(id) {}            // NOLINT
  constexpr OptionalId(const std::optional<int64_t>& id)  // NOLINT
      : id_(id ? *id : kNone) {}

  constexpr bool has_value() const { return id_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  // Only when has_value(), as for std::optional.
  constexpr int64_t operator*() const { return id_; }
  constexpr int64_t value_or(int64_t fallback) const { return has_value() ? id_ : fallback; }

  constexpr std::optional<int64_t> optional() const {
    return has_value() ? std::optional<int64_t>(id_) : std::nullopt;
  }
  constexpr operator std::optional<int64_t>() const { return optional(); }  // NOLINT: for the APIs that take one

  constexpr bool operator==(const OptionalId&) const = default;
  // Spelled out so that comparing with an id, none or a std::optional never
  // goes through std::optional's own operators.
  friend constexpr bool operator==(const OptionalId& a, int64_t b) { return a.id_ == b && b != kNone; }
  friend constexpr bool operator==(const OptionalId& a, std::nullopt_t) { return !a.has_value(); }
  friend constexpr bool operator==(const OptionalId& a, const std::optional<int64_t>& b) {
    return b ? a == *b : !a.has_value();
  }

 private:
  int64_t id_ = kNone;
};

}  // namespace korvel

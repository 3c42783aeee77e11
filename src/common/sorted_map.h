// SortedMap: a map from strings to values kept as one vector sorted by key
// (bytes compared as unsigned, shorter first on a common prefix, as
// std::string compares). A pass holds three maps of every path of the synced
// folder; a vector costs no tree node and no allocation per item, and walks
// and searches touch memory in order. Keys are CompactStrings (16 bytes, a
// path of up to 15 bytes with no allocation).
//
// Lookups are binary searches; emplace and erase shift the items after the
// key, so they suit the few changes a pass makes to a map it built whole.
// Built whole from unsorted rows, the first row of a key is kept, as
// std::map::emplace keeps the first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/compact_string.h"

namespace korvel {

template <typename V>
class SortedMap {
 public:
  using key_type = CompactString;
  using value_type = std::pair<CompactString, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedMap() = default;
  SortedMap(std::initializer_list<value_type> rows) : SortedMap(std::vector<value_type>(rows)) {}
  // Takes rows in any order.
  explicit SortedMap(std::vector<value_type> rows) : items_(std::move(rows)) {
    if (!std::is_sorted(items_.begin(), items_.end(), key_less)) sort_items();
    items_.erase(std::unique(items_.begin(), items_.end(), same_key), items_.end());
  }
  // The same from rows keyed by std::string.
  explicit SortedMap(std::vector<std::pair<std::string, V>> rows) : SortedMap(compact(std::move(rows))) {}

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // Gives back the room the vector holds beyond its items.
  void shrink_to_fit() { items_.shrink_to_fit(); }

  iterator lower_bound(std::string_view key) { return std::lower_bound(begin(), end(), key, item_before); }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key, item_before);
  }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("SortedMap::at");
    return it->second;
  }
  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("SortedMap::at");
    return it->second;
  }

  // Inserts unless the key is there; the item at the key and whether it
  // was inserted.
  std::pair<iterator, bool> emplace(CompactString key, V value) {
    auto it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    return {items_.emplace(it, std::move(key), std::move(value)), true};
  }
  V& operator[](std::string_view key) { return emplace(CompactString(key), V{}).first->second; }
  size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  // Erases every item for which `pred(item)` holds, in one walk; the rest
  // stay in order.
  template <typename Pred>
  size_t erase_if(Pred pred) {
    return std::erase_if(items_, pred);
  }

  bool operator==(const SortedMap&) const = default;

  // Makes each key that `other` holds too share its text with the key there
  // (CompactString::shares_text_with), so that maps of the same paths hold
  // each long path once. Keys, order and values stay as they were. One walk
  // of both maps.
  template <typename W>
  void share_keys(const SortedMap<W>& other) {
    auto from = other.begin();
    for (value_type& item : items_) {
      while (from != other.end() && from->first < item.first) ++from;
      if (from == other.end()) return;
      if (from->first == item.first && !item.first.shares_text_with(from->first)) item.first = from->first;
    }
  }

  // Finds keys asked for in rising order, each search going on from where
  // the last one stopped: walking another map of the same order and looking
  // each key up here costs one pass over this map rather than a binary
  // search per key. The map must not change while a cursor is in use.
  class Cursor {
   public:
    explicit Cursor(const SortedMap& map) : at_(map.begin()), end_(map.end()) {}
    // The value at `key`, or nullptr. `key` is not below the last one asked.
    const V* find(std::string_view key) {
      while (at_ != end_ && at_->first.view() < key) ++at_;
      return at_ != end_ && at_->first == key ? &at_->second : nullptr;
    }

   private:
    const_iterator at_;
    const_iterator end_;
  };
  Cursor cursor() const { return Cursor(*this); }

 private:
  static bool key_less(const value_type& a, const value_type& b) { return a.first < b.first; }
  static bool same_key(const value_type& a, const value_type& b) { return a.first == b.first; }
  static bool item_before(const value_type& item, std::string_view key) { return item.first.view() < key; }

  static std::vector<value_type> compact(std::vector<std::pair<std::string, V>> rows) {
    std::vector<value_type> items;
    items.reserve(rows.size());
    for (auto& [key, value] : rows) items.emplace_back(CompactString(key), std::move(value));
    return items;
  }

  // Sorts by key, rows of one key in their order, moving each row once: the
  // order is found on indices, then applied by following its cycles.
  void sort_items() {
    std::vector<size_t> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items_[a].first < items_[b].first; });
    for (size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      value_type held = std::move(items_[start]);
      size_t at = start;
      while (order[at] != start) {
        const size_t from = order[at];
        items_[at] = std::move(items_[from]);
        order[at] = at;
        at = from;
      }
      items_[at] = std::move(held);
      order[at] = at;
    }
  }

  std::vector<value_type> items_;
};

}  // namespace korvel

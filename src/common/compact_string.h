// CompactString: an immutable string in 16 bytes, for the paths and names
// held once per synced item. Up to 15 bytes live inside it, with no
// allocation; longer text lives in one heap block of its size and a count,
// shared by every copy: the views of a pass, kept from one cycle to the
// next, name each synced item in several places, and a path heap block
// costs 32 bytes or more each time it is repeated. A std::string spends 32
// bytes on its header whatever the text.
//
// The count is atomic, so copies of one text may live and die on different
// threads, as copies of a std::shared_ptr may.
//
// It reads like a const std::string: it converts to std::string_view and
// std::string, compares byte by byte as unsigned (as std::string does), and
// offers the usual read-only members. It is always NUL-terminated (c_str).
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel {

class CompactString {
 public:
  static constexpr size_t npos = std::string_view::npos;

  CompactString() noexcept { set_inline_size(0); }
  CompactString(std::string_view text) { assign(text); }                           // NOLINT: reads as text
  CompactString(const std::string& text) : CompactString(std::string_view(text)) {}  // NOLINT
  CompactString(const char* text) : CompactString(std::string_view(text)) {}         // NOLINT
  CompactString(const CompactString& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    if (on_heap()) count().fetch_add(1, std::memory_order_relaxed);
  }
  CompactString(CompactString&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    other.set_inline_size(0);
  }
  CompactString& operator=(const CompactString& other) {
    if (this != &other) *this = CompactString(other);
    return *this;
  }
  CompactString& operator=(CompactString&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
      other.set_inline_size(0);
    }
    return *this;
  }
  CompactString& operator=(std::string_view text) { return *this = CompactString(text); }
  CompactString& operator=(const std::string& text) { return *this = CompactString(text); }
  CompactString& operator=(const char* text) { return *this = CompactString(text); }
  ~CompactString() { release(); }

  size_t size() const noexcept {
    if (!on_heap()) return kInline - static_cast<uint8_t>(bytes_[kTag]);
    uint32_t size = 0;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof(size));
    return size;
  }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return on_heap() ? heap_pointer() : bytes_; }
  const char* c_str() const noexcept { return data(); }
  // Whether the two hold their text in one shared block (always false for
  // texts held inside).
  bool shares_text_with(const CompactString& other) const noexcept {
    return on_heap() && other.on_heap() && heap_pointer() == other.heap_pointer();
  }
  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as text
  operator std::string() const { return str(); }                 // NOLINT: reads as text

  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  size_t find(std::string_view what, size_t from = 0) const noexcept { return view().find(what, from); }
  size_t find(char c, size_t from = 0) const noexcept { return view().find(c, from); }
  size_t rfind(std::string_view what, size_t from = npos) const noexcept { return view().rfind(what, from); }
  size_t rfind(char c, size_t from = npos) const noexcept { return view().rfind(c, from); }
  std::string substr(size_t from = 0, size_t count = npos) const { return std::string(view().substr(from, count)); }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  int compare(std::string_view other) const noexcept { return view().compare(other); }

  // Byte order, as std::string orders (char_traits<char> compares unsigned).
  friend bool operator==(const CompactString& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactString& a, std::string_view b) noexcept {
    const int order = a.view().compare(b);
    return order < 0 ? std::strong_ordering::less
                     : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend bool operator==(const CompactString& a, const CompactString& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const CompactString& a, const CompactString& b) noexcept {
    return a <=> b.view();
  }
  friend bool operator==(const CompactString& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactString& a, const std::string& b) noexcept {
    return a <=> std::string_view(b);
  }
  friend bool operator==(const CompactString& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactString& a, const char* b) noexcept {
    return a <=> std::string_view(b);
  }

  friend std::string operator+(const CompactString& a, std::string_view b) { return concat(a.view(), b); }
  friend std::string operator+(std::string_view a, const CompactString& b) { return concat(a, b.view()); }
  friend std::string operator+(const CompactString& a, const std::string& b) { return concat(a.view(), b); }
  friend std::string operator+(const std::string& a, const CompactString& b) { return concat(a, b.view()); }
  friend std::string operator+(const CompactString& a, const char* b) { return concat(a.view(), b); }
  friend std::string operator+(const char* a, const CompactString& b) { return concat(a, b.view()); }
  friend std::string operator+(const CompactString& a, char b) { return concat(a.view(), std::string_view(&b, 1)); }
  friend std::string operator+(const CompactString& a, const CompactString& b) { return concat(a.view(), b.view()); }

  // A path below a folder, as `folder / std::string` makes it.
  friend std::filesystem::path operator/(const std::filesystem::path& folder, const CompactString& rel) {
    return folder / rel.view();
  }

  friend std::ostream& operator<<(std::ostream& out, const CompactString& text) { return out << text.view(); }

 private:
  // bytes_[15] tells the two forms apart: 0..15 inline, holding 15 minus the
  // size (so a 15-byte text ends in its own NUL); kOnHeap for a heap block,
  // whose text's pointer and 32-bit size fill the first 12 bytes. The block
  // starts with the count of the strings that share it, then the text and
  // its NUL.
  using Count = std::atomic<uint32_t>;
  static_assert(Count::is_always_lock_free);
  static constexpr size_t kInline = 15;
  static constexpr size_t kTag = 15;
  static constexpr uint8_t kOnHeap = 0x80;
  static constexpr size_t kCountBytes = sizeof(Count);

  static std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }

  bool on_heap() const noexcept { return static_cast<uint8_t>(bytes_[kTag]) == kOnHeap; }
  char* heap_pointer() const noexcept {
    char* pointer = nullptr;
    std::memcpy(&pointer, bytes_, sizeof(pointer));
    return pointer;
  }
  void set_inline_size(size_t size) noexcept {
    bytes_[size] = '\0';
    bytes_[kTag] = static_cast<char>(kInline - size);
  }
  // Fills an empty or released string with `text`.
  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      set_inline_size(text.size());
      return;
    }
    if (text.size() > UINT32_MAX) throw std::length_error("CompactString");
    char* block = std::allocator<char>().allocate(kCountBytes + text.size() + 1);
    std::construct_at(reinterpret_cast<Count*>(block), 1U);
    char* pointer = block + kCountBytes;
    std::memcpy(pointer, text.data(), text.size());
    pointer[text.size()] = '\0';
    const auto size = static_cast<uint32_t>(text.size());
    std::memcpy(bytes_, &pointer, sizeof(pointer));
    std::memcpy(bytes_ + sizeof(pointer), &size, sizeof(size));
    bytes_[kTag] = static_cast<char>(kOnHeap);
  }
  Count& count() const noexcept { return *std::launder(reinterpret_cast<Count*>(heap_pointer() - kCountBytes)); }
  // The last string that shares a block frees it.
  void release() noexcept {
    if (on_heap() && count().fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const size_t block_size = kCountBytes + size() + 1;
      std::destroy_at(&count());
      std::allocator<char>().deallocate(heap_pointer() - kCountBytes, block_size);
    }
    set_inline_size(0);
  }

  alignas(8) char bytes_[16];
};

static_assert(sizeof(CompactString) == 16);

}  // namespace korvel

template <>
struct std::hash<korvel::CompactString> {
  size_t operator()(const korvel::CompactString& text) const noexcept {
    return std::hash<std::string_view>()(text.view());
  }
};

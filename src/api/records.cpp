// Strict decoders of the server's records. The first problem found ends the
// decoding; its text names the member's place, e.g. "items[2].size: missing".
#include <limits>

#include "api/api.h"
#include "api/http_client.h"
#include "common/optional_id.h"

namespace korvel::api {

namespace {

using nlohmann::json;

// The value of a JSON integer that is not negative. Parsed non-negative
// numbers are stored unsigned, numbers built in code signed: accept both.
std::optional<uint64_t> non_negative(const json& number) {
  // Floats fail both tests, so 2.0 and 2.5 give nullopt just as -2 does; callers treat nullopt as
  // an unreadable value.
  if (number.is_number_unsigned()) return number.get<uint64_t>();
  if (number.is_number_integer() && number.get<int64_t>() >= 0) return static_cast<uint64_t>(number.get<int64_t>());
  return std::nullopt;
}

// Reads members of one JSON object, keeping the first error. Once an error is
// recorded every read returns a default and the record is discarded.
class ObjectReader {
 public:
  // Keeps only a reference to `value`, so the JSON must outlive the reader. A non-object is
  // recorded at once, which makes every later read return its default without looking into
  // `value`.
  explicit ObjectReader(const json& value) : value_(value) {
    if (!value.is_object()) error_ = std::string("expected an object, got ") + value.type_name();
  }

  bool ok() const { return !error_; }
  // Call only when ok() is false: it reads the stored text without checking that one exists and
  // wraps it as an Unreachable error.
  ApiError error() const { return unreachable(*error_); }

  // The 0 for a missing or unreadable member is only a placeholder; finish() then drops the whole
  // record, so no caller sees it.
  int64_t integer(const char* key) {
    const json* member = required(key);
    return member ? as_integer(key, *member) : 0;
  }
  // Missing or null gives nullopt with no error; a present but unreadable value records the error
  // and also gives nullopt rather than the placeholder 0.
  std::optional<int64_t> optional_integer(const char* key) {
    const json* member = optional(key);
    if (!member) return std::nullopt;
    int64_t number = as_integer(key, *member);
    return ok() ? std::optional<int64_t>(number) : std::nullopt;
  }
  // An id that may be absent. The smallest int64_t is no row id, and the
  // records keep ids in 8 bytes with that value for none, so it is refused.
  std::optional<int64_t> optional_id(const char* key) {
    // An absent id stays nullopt and does not compare equal to kNone, so only a present value is
    // refused, e.g. parent_id set to INT64_MIN records "parent_id: number out of range".
    const std::optional<int64_t> id = optional_integer(key);
    if (id == OptionalId::kNone) return out_of_range(key), std::nullopt;
    return id;
  }
  // A non-negative integer no larger than `max`.
  uint64_t unsigned_integer(const char* key, uint64_t max) {
    // The type is tested before the sign and the bound, so a float reports a type mismatch while a
    // negative integer or one above `max` reports out of range: with max 4294967295, both -1 and
    // 4294967296 fail as out of range.
    const json* member = required(key);
    if (!member) return 0;
    if (!member->is_number_integer()) return mistyped(key, "integer", *member), 0;
    auto number = non_negative(*member);
    if (number && *number <= max) return *number;
    return out_of_range(key), 0;
  }
  std::string text(const char* key) {
    const json* member = required(key);
    return member ? as_text(key, *member) : std::string();
  }
  std::optional<std::string> optional_text(const char* key) {
    const json* member = optional(key);
    if (!member) return std::nullopt;
    std::string value = as_text(key, *member);
    return ok() ? std::optional<std::string>(std::move(value)) : std::nullopt;
  }
  bool boolean(const char* key) {
    const json* member = required(key);
    if (!member) return false;
    if (!member->is_boolean()) return mistyped(key, "boolean", *member), false;
    return member->get<bool>();
  }
  template <typename T>
  T record(const char* key) {
    // Errors inside the nested record get this key and a dot in front, e.g. "user.totp_enabled:
    // missing"; the nested decoder stops at its own first error.
    const json* member = required(key);
    if (!member) return T{};
    auto decoded = decode<T>(*member);
    if (!decoded.ok()) return note(std::string(key) + "." + decoded.error().message), T{};
    return std::move(decoded).value();
  }
  template <typename T>
  std::vector<T> list(const char* key) {
    const json* member = required(key);
    return member ? as_list<T>(key, *member) : std::vector<T>{};
  }
  std::vector<int64_t> optional_integer_list(const char* key) {
    // Missing or null reads as an empty list with no error. The loop stops at the first bad
    // element, whose place is written as key[index], e.g. "readonly[1]: expected integer, got
    // string".
    const json* member = optional(key);
    if (!member) return {};
    if (!member->is_array()) return mistyped(key, "array", *member), std::vector<int64_t>{};
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < member->size() && ok(); ++i)
      numbers.push_back(as_integer((std::string(key) + "[" + std::to_string(i) + "]").c_str(), (*member)[i]));
    return numbers;
  }

 private:
  // Only the first error is kept, so the message points at where decoding first went wrong.
  void note(std::string error) {
    if (!error_) error_ = std::move(error);
  }
  void mistyped(const std::string& key, const char* expected, const json& got) {
    note(key + ": expected " + expected + ", got " + got.type_name());
  }
  void out_of_range(const std::string& key) { note(key + ": number out of range"); }

  // Once an error exists this returns nullptr without noting anything, so each reader falls back
  // to its default and the first message stands.
  const json* required(const char* key) {
    if (!ok()) return nullptr;
    auto member = value_.find(key);
    if (member == value_.end()) return note(std::string(key) + ": missing"), nullptr;
    return &*member;
  }
  // Null counts as absent here, so optional readers never report null as a type error, while
  // required() passes null on and the type test reports e.g. "size: expected integer, got null".
  const json* optional(const char* key) {
    if (!ok()) return nullptr;
    auto member = value_.find(key);
    if (member == value_.end() || member->is_null()) return nullptr;
    return &*member;
  }
  int64_t as_integer(const std::string& key, const json& member) {
    // A fraction, or a number too large even for uint64, parses as a float
    // and is refused here; a uint64 beyond int64 is out of range.
    if (!member.is_number_integer()) return mistyped(key, "integer", member), 0;
    // The library counts unsigned numbers as integers too, so the range is checked here:
    // 9223372036854775808 passes the type test but exceeds INT64_MAX and is refused.
    if (member.is_number_unsigned() && member.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return out_of_range(key), 0;
    return member.get<int64_t>();
  }
  std::string as_text(const char* key, const json& member) {
    if (!member.is_string()) return mistyped(key, "string", member), std::string();
    return member.get<std::string>();
  }
  template <typename T>
  std::vector<T> as_list(const char* key, const json& member) {
    if (!member.is_array()) return mistyped(key, "array", member), std::vector<T>{};
    std::vector<T> items;
    items.reserve(member.size());
    // One bad element discards the whole list, and the error names its index and inner member,
    // e.g. "items[1].size: missing".
    for (size_t i = 0; i < member.size(); ++i) {
      auto item = decode<T>(member[i]);
      if (!item.ok()) return note(std::string(key) + "[" + std::to_string(i) + "]." + item.error().message), std::vector<T>{};
      items.push_back(std::move(item).value());
    }
    return items;
  }

  const json& value_;
  std::optional<std::string> error_;
};

// Wraps a record built from `reader` or its first error.
template <typename T>
ApiResult<T> finish(const ObjectReader& reader, T record) {
  // The first error wins over the record, whose fields may hold placeholders once reading went
  // wrong.
  if (!reader.ok()) return reader.error();
  return record;
}

}  // namespace

template <>
ApiResult<SyncNode> decode<SyncNode>(const json& value) {
  // Members are read in this order, so when several are wrong the reported one comes first here,
  // e.g. a node missing both id and size fails with "id: missing".
  ObjectReader r(value);
  SyncNode node;
  node.id = r.integer("id");
  node.parent_id = r.optional_id("parent_id");
  node.kind = r.text("kind");
  node.name = r.text("name");
  node.version_id = r.optional_id("version_id");
  node.sha256 = r.optional_text("sha256");
  node.size = r.integer("size");
  node.deleted = r.boolean("deleted");
  return finish(r, std::move(node));
}

template <>
ApiResult<SyncChanges> decode<SyncChanges>(const json& value) {
  ObjectReader r(value);
  SyncChanges page;
  page.items = r.list<SyncNode>("items");
  page.cursor = r.integer("cursor");
  page.more = r.boolean("more");
  return finish(r, std::move(page));
}

template <>
ApiResult<CompanyChanges> decode<CompanyChanges>(const json& value) {
  ObjectReader r(value);
  CompanyChanges page;
  page.items = r.list<SyncNode>("items");
  page.cursor = r.integer("cursor");
  page.more = r.boolean("more");
  page.company = r.text("company");
  page.scope = r.text("scope");
  page.editable = r.boolean("editable");
  // readonly is the only optional list; missing or null leaves it empty.
  page.readonly = r.optional_integer_list("readonly");
  return finish(r, std::move(page));
}

template <>
ApiResult<NodeRef> decode<NodeRef>(const json& value) {
  ObjectReader r(value);
  NodeRef node{r.integer("id")};
  return finish(r, node);
}

template <>
ApiResult<FolderItem> decode<FolderItem>(const json& value) {
  ObjectReader r(value);
  FolderItem item;
  item.id = r.integer("id");
  item.kind = r.text("kind");
  item.name = r.text("name");
  item.size = r.integer("size");
  item.updated_at = r.text("updated_at");
  return finish(r, std::move(item));
}

template <>
ApiResult<FolderOut> decode<FolderOut>(const json& value) {
  ObjectReader r(value);
  FolderOut folder;
  folder.path = r.list<FolderItem>("path");
  folder.items = r.list<FolderItem>("items");
  return finish(r, std::move(folder));
}

template <>
ApiResult<Account> decode<Account>(const json& value) {
  ObjectReader r(value);
  Account account;
  account.email = r.text("email");
  account.name = r.text("name");
  account.totp_enabled = r.boolean("totp_enabled");
  return finish(r, std::move(account));
}

template <>
ApiResult<LoginResult> decode<LoginResult>(const json& value) {
  ObjectReader r(value);
  LoginResult login;
  login.token = r.text("token");
  login.user = r.record<Account>("user");
  return finish(r, std::move(login));
}

template <>
ApiResult<VaultKeys> decode<VaultKeys>(const json& value) {
  ObjectReader r(value);
  VaultKeys keys;
  keys.salt = r.text("salt");
  // The bound passed in keeps the value within uint32_t, so the cast does not change it.
  keys.iterations = static_cast<uint32_t>(r.unsigned_integer("iterations", std::numeric_limits<uint32_t>::max()));
  keys.iv = r.text("iv");
  keys.wrapped = r.text("wrapped");
  keys.recovery_iv = r.text("recovery_iv");
  keys.recovery_wrapped = r.text("recovery_wrapped");
  keys.root_id = r.integer("root_id");
  return finish(r, std::move(keys));
}

template <>
ApiResult<std::vector<Device>> decode<std::vector<Device>>(const json& value) {
  // Unlike the other decoders this one is lenient: only a non-array fails. An item that is not an
  // object, or whose id or current cannot be read, still yields a Device with those members left
  // at their defaults.
  if (!value.is_array()) return unreachable(std::string("expected an array, got ") + value.type_name());
  std::vector<Device> devices;
  for (const json& item : value) {
    Device device;
    if (item.is_object()) {
      auto id = item.find("id");
      if (id != item.end()) {
        auto number = non_negative(*id);
        // The id is kept only when it is a non-negative integer that fits int64_t; "2", -2, 2.5
        // and 2.0 all leave it at its default.
        if (number && *number <= uint64_t(std::numeric_limits<int64_t>::max())) device.id = static_cast<int64_t>(*number);
      }
      auto current = item.find("current");
      // Only a JSON true counts; a string "true" or a missing member gives false.
      device.current = current != item.end() && current->is_boolean() && current->get<bool>();
    }
    devices.push_back(device);
  }
  return devices;
}

template <>
ApiResult<UploadOut> decode<UploadOut>(const json& value) {
  ObjectReader r(value);
  UploadOut out;
  out.id = r.text("id");
  out.parts = r.unsigned_integer("parts", std::numeric_limits<uint64_t>::max());
  out.part_bytes = r.unsigned_integer("part_bytes", std::numeric_limits<uint64_t>::max());
  return finish(r, std::move(out));
}

template <>
ApiResult<UploadDone> decode<UploadDone>(const json& value) {
  ObjectReader r(value);
  UploadDone done;
  done.version_id = r.integer("version_id");
  done.node = r.record<NodeRef>("node");
  return finish(r, done);
}

// The first device marked current decides, even when its id could not be read; later current
// devices are not looked at.
std::optional<int64_t> current_device_id(const std::vector<Device>& devices) {
  for (const Device& device : devices) {
    if (device.current) return device.id;
  }
  return std::nullopt;
}

}  // namespace korvel::api

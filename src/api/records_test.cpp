/*
 * Tests for the record decoders, run on JSON built in code or parsed from text. One complete,
 * valid SyncNode is built and then varied by overriding or erasing members. Each failing case
 * checks both that the error kind is Unreachable and the exact message, which pins down the
 * wording and which problem is reported first. The device tests check which current id, if any,
 * can be picked from a lenient device list.
 */
#include <gtest/gtest.h>

#include "api/api.h"

namespace korvel::api {
namespace {

using nlohmann::json;

// Members in `changes` replace or add to the valid defaults, so each case differs from a good node
// in one place.
json node(json changes = json::object()) {
  json base = {{"id", 7}, {"parent_id", 1}, {"kind", "file"}, {"name", "a.txt"}, {"version_id", 3},
               {"sha256", "ab"}, {"size", 12}, {"deleted", false}};
  base.update(changes);
  return base;
}

// Takes the value by copy, so calls can nest to drop several members.
json without(json value, const char* key) {
  value.erase(key);
  return value;
}

TEST(DecodeSyncNode, ReadsEveryMember) {
  // A member the decoder does not read must not make decoding fail.
  auto decoded = decode<SyncNode>(node({{"unknown", {1, 2}}}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->id, 7);
  EXPECT_EQ(decoded->parent_id, 1);
  EXPECT_EQ(decoded->kind, "file");
  EXPECT_EQ(decoded->name, "a.txt");
  EXPECT_EQ(decoded->version_id, 3);
  EXPECT_EQ(decoded->sha256, "ab");
  EXPECT_EQ(decoded->size, 12);
  EXPECT_FALSE(decoded->deleted);
}

TEST(DecodeSyncNode, OptionalMembersMayBeMissingOrNull) {
  for (const json& value : {without(without(without(node(), "parent_id"), "version_id"), "sha256"),
                            node({{"parent_id", nullptr}, {"version_id", nullptr}, {"sha256", nullptr}})}) {
    auto decoded = decode<SyncNode>(value);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_FALSE(decoded->parent_id);
    EXPECT_FALSE(decoded->version_id);
    EXPECT_FALSE(decoded->sha256);
  }
}

TEST(DecodeSyncNode, RefusesMissingRequiredAndWrongTypes) {
  struct Case {
    json value;
    const char* reason;
  };
  // The parser stores 1.0 and 1e30 as floats, so they count as the wrong type, while
  // 9223372036854775808 is one past INT64_MAX and counts as out of range; null for a required
  // member is a type error, not a missing one.
  const Case cases[] = {
      {without(node(), "size"), "size: missing"},
      {without(node(), "id"), "id: missing"},
      {node({{"size", nullptr}}), "size: expected integer, got null"},
      {node({{"id", "7"}}), "id: expected integer, got string"},
      {node({{"size", 1.5}}), "size: expected integer, got number"},
      {node({{"size", 1.0}}), "size: expected integer, got number"},
      {node({{"size", json::parse("9223372036854775808")}}), "size: number out of range"},
      {node({{"size", json::parse("1e30")}}), "size: expected integer, got number"},
      {node({{"parent_id", "1"}}), "parent_id: expected integer, got string"},
      // The smallest int64_t stands for "none" in the records of synced
      // files, so as an id it would read as absent.
      {node({{"parent_id", INT64_MIN}}), "parent_id: number out of range"},
      {node({{"version_id", INT64_MIN}}), "version_id: number out of range"},
      {node({{"deleted", 0}}), "deleted: expected boolean, got number"},
      {node({{"kind", 1}}), "kind: expected string, got number"},
      {json::array(), "expected an object, got array"},
  };
  for (const Case& c : cases) {
    auto decoded = decode<SyncNode>(c.value);
    // Dumping the value names the failing case in the assertion output.
    ASSERT_FALSE(decoded.ok()) << c.value.dump();
    EXPECT_EQ(decoded.error().kind, ApiErrorKind::Unreachable);
    EXPECT_EQ(decoded.error().message, c.reason) << c.value.dump();
  }
}

TEST(DecodeSyncNode, AcceptsTheWholeSigned64BitRange) {
  // INT64_MIN is refused only for the optional ids; as the required id it decodes as is.
  auto low = decode<SyncNode>(node({{"id", INT64_MIN}, {"size", INT64_MAX}}));
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->id, INT64_MIN);
  EXPECT_EQ(low->size, INT64_MAX);
}

TEST(DecodeChanges, ABadItemMakesThePageUnreadable) {
  // The second item lacks size, so the whole page fails even though the first item is good.
  json page = {{"items", {node(), without(node(), "size")}}, {"cursor", 5}, {"more", true}};
  auto decoded = decode<SyncChanges>(page);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "items[1].size: missing");

  page["items"] = json::array({node()});
  auto good = decode<SyncChanges>(page);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->items.size(), 1u);
  EXPECT_EQ(good->cursor, 5);
  EXPECT_TRUE(good->more);
}

TEST(DecodeCompanyChanges, ReadonlyMissingOrNullIsEmpty) {
  // readonly is left out here and set to null in the copy; both must read as an empty list.
  json page = {{"items", json::array()}, {"cursor", 9}, {"more", false}, {"company", "ООО Ромашка"},
               {"scope", "s1"},          {"editable", true}};
  json with_null = page;
  with_null["readonly"] = nullptr;
  for (const json& value : {page, with_null}) {
    auto decoded = decode<CompanyChanges>(value);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_TRUE(decoded->readonly.empty());
  }
  page["readonly"] = {4, 8};
  auto listed = decode<CompanyChanges>(page);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->readonly, (std::vector<int64_t>{4, 8}));
  EXPECT_EQ(listed->company, "ООО Ромашка");
  EXPECT_TRUE(listed->editable);

  // The second element is a string, so the error names index 1.
  page["readonly"] = {4, "8"};
  auto bad = decode<CompanyChanges>(page);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "readonly[1]: expected integer, got string");
}

TEST(DecodeDevices, OnlyAReadableCurrentIdIsADeletionTarget) {
  struct Case {
    json devices;
    std::optional<int64_t> target;
  };
  // A target exists only when the first current device has a readable non-negative integer id; a
  // readable id on a later current device is not used.
  const Case cases[] = {
      {json::parse(R"([{"id":1,"current":false},{"id":2,"current":true,"name":"x"}])"), 2},
      {json::parse(R"([{"id":"2","current":true}])"), std::nullopt},
      {json::parse(R"([{"id":-2,"current":true}])"), std::nullopt},
      {json::parse(R"([{"id":2.5,"current":true}])"), std::nullopt},
      {json::parse(R"([{"id":2.0,"current":true}])"), std::nullopt},
      {json::parse(R"([{"current":true},{"id":3,"current":true}])"), std::nullopt},
      {json::parse(R"([{"id":2,"current":"true"}])"), std::nullopt},
      {json::parse(R"([{"id":2}])"), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto devices = decode<std::vector<Device>>(c.devices);
    // Each list here must decode; the leniency lies in the members, not in the list.
    ASSERT_TRUE(devices.ok()) << c.devices.dump();
    EXPECT_EQ(current_device_id(*devices), c.target) << c.devices.dump();
  }
  // Only a value that is not an array makes the device decoder fail.
  EXPECT_FALSE(decode<std::vector<Device>>(json::object()).ok());
}

TEST(DecodeRecords, NestedAndUnsignedMembers) {
  auto login = decode<LoginResult>(
      json::parse(R"({"token":"t","user":{"email":"a@b","name":"Аня","totp_enabled":true},"extra":1})"));
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->token, "t");
  EXPECT_EQ(login->user.name, "Аня");
  EXPECT_TRUE(login->user.totp_enabled);
  // A missing member of the nested record is reported with the parent key in front.
  EXPECT_EQ(decode<LoginResult>(json::parse(R"({"token":"t","user":{"email":"a@b","name":"x"}})")).error().message,
            "user.totp_enabled: missing");

  json vault = {{"salt", "s"},         {"iterations", 600000}, {"iv", "i"}, {"wrapped", "w"}, {"recovery_iv", "ri"},
                {"recovery_wrapped", "rw"}, {"root_id", 42}};
  auto keys = decode<VaultKeys>(vault);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->iterations, 600000u);
  EXPECT_EQ(keys->root_id, 42);
  // 4294967296 is one above the uint32_t maximum, and -1 below zero; both are range errors, not
  // type errors.
  vault["iterations"] = 4294967296;
  EXPECT_EQ(decode<VaultKeys>(vault).error().message, "iterations: number out of range");
  vault["iterations"] = -1;
  EXPECT_EQ(decode<VaultKeys>(vault).error().message, "iterations: number out of range");

  // 18446744073709551615 is the uint64_t maximum and must be accepted.
  auto upload = decode<UploadOut>(json::parse(R"({"id":"u1","parts":3,"part_bytes":18446744073709551615})"));
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(upload->part_bytes, UINT64_MAX);
  // The upload id must be a string, so a number fails.
  EXPECT_FALSE(decode<UploadOut>(json::parse(R"({"id":7,"parts":3,"part_bytes":4})")).ok());

  auto done = decode<UploadDone>(json::parse(R"({"version_id":11,"node":{"id":5}})"));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->node.id, 5);
  EXPECT_EQ(decode<UploadDone>(json::parse(R"({"version_id":11,"node":{}})")).error().message, "node.id: missing");

  auto folder = decode<FolderOut>(json::parse(
      R"({"path":[{"id":1,"kind":"folder","name":"a","size":0,"updated_at":"t"}],"items":[]})"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->path.at(0).name, "a");
  // The list item stops at its first missing member in its own read order, here kind.
  EXPECT_EQ(decode<FolderOut>(json::parse(R"({"path":[{"id":1}],"items":[]})")).error().message,
            "path[0].kind: missing");
}

}  // namespace
}  // namespace korvel::api

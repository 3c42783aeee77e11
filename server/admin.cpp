/*
 * Runs one admin command against the server's database. run_admin finds the name in a static table
 * and checks the argument count against the command's bounds. It then creates the data folder,
 * opens the Db and calls the handler. Handlers signal failure by throwing Refusal, which is thrown
 * before tx.commit() is reached; the catch prints the message and exits with 1. The commands
 * manage users, one-time and backup codes, companies and members, the Safe's key material, tree
 * listings, and the fault rules kept in the faults table.
 */
#include "admin.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "common/text.h"
#include "crypto.h"
#include "nodes.h"

namespace korvel::server {
namespace {

// A failed command: its message goes to stderr and the exit status is 1.
struct Refusal {
  std::string message;
};

using Args = std::vector<std::string>;

// The whole string must be a decimal int64: empty text, a leading '+' or space, trailing text such
// as "12a", or overflow all give nullopt.
std::optional<int64_t> number(const std::string& text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Throws Refusal for an unknown e-mail, so callers can use the id without checking.
int64_t user_id(Tx& tx, const std::string& email) {
  auto row = tx.prepare("SELECT id FROM users WHERE email = ?1");
  row.bind(1, email);
  if (!row.step()) throw Refusal{"no such user: " + email};
  return row.i64(0);
}

int64_t company_id(Tx& tx, const std::string& name) {
  auto row = tx.prepare("SELECT id FROM companies WHERE name = ?1");
  row.bind(1, name);
  if (!row.step()) throw Refusal{"no such company: " + name};
  return row.i64(0);
}

// Looks only at nodes with no parent in the given tree. Absent gives nullopt, and a non-folder
// with that name is refused.
std::optional<int64_t> top_folder(Tx& tx, const std::string& tree, const std::string& name) {
  auto existing = child_named(tx, Place{tree, std::nullopt}, name);
  if (!existing) return std::nullopt;
  if (existing->kind != "folder") throw Refusal{"not a folder: " + name};
  return existing->id;
}

// Idempotent: the name is checked first, then an existing top folder of that name is returned
// unchanged. A new folder takes the tree's next seq number.
int64_t add_top_folder(Tx& tx, const std::string& tree, const std::string& name) {
  if (!check_name(name)) throw Refusal{"invalid folder name: " + name};
  if (auto existing = top_folder(tx, tree, name)) return *existing;
  auto insert = tx.prepare(
      "INSERT INTO nodes (tree, parent_id, kind, name, size, seq, updated_at) VALUES (?1, NULL, 'folder', ?2, 0, ?3, ?4)");
  insert.bind(1, tree).bind(2, name).bind(3, next_seq(tx, tree)).bind(4, now_text());
  insert.run();
  return tx.last_insert_id();
}

// One counter row named 'scope' serves every company, so values never repeat across companies. For
// example, the first call for company 3 gives "3.1", and the next call for any company gives a
// value ending in ".2". step() reads the RETURNING row before run().
std::string next_scope(Tx& tx, int64_t company) {
  auto row = tx.prepare(
      "INSERT INTO counters (name, value) VALUES ('scope', 1) ON CONFLICT (name) DO UPDATE SET value = value + 1 "
      "RETURNING value");
  row.step();
  int64_t value = row.i64(0);
  row.run();
  return std::to_string(company) + "." + std::to_string(value);
}

// Refuses both an unknown user, through user_id, and a user whose one-time codes are off.
std::string totp_secret(Tx& tx, const std::string& email) {
  auto row = tx.prepare("SELECT coalesce(totp_secret, '') FROM users WHERE id = ?1");
  row.bind(1, user_id(tx, email));
  row.step();
  if (row.text(0).empty()) throw Refusal{"one-time codes are off for " + email};
  return row.text(0);
}

// Argument bounds are counted after the command name. run receives the database, the PBKDF2
// iteration count (only add_user uses it) and the remaining arguments.
struct Command {
  size_t least_args;
  size_t most_args;  // counted after the command name; SIZE_MAX for open-ended
  std::function<void(Db&, int, const Args&)> run;
};

void add_user(Db& db, int iterations, const Args& a) {
  std::string password = a[1];
  // "-" reads the password from stdin, so it need not show in the process list.
  if (password == "-" && !std::getline(std::cin, password)) throw Refusal{"no password on stdin"};
  if (a[0].find('@') == std::string::npos) throw Refusal{"not an e-mail address: " + a[0]};
  if (password.empty()) throw Refusal{"empty password"};
  std::string name = a.size() > 2 ? a[2] : a[0].substr(0, a[0].find('@'));
  // Both go into JSON answers, which hold only valid UTF-8.
  if (!text::is_valid_utf8(a[0]) || !text::is_valid_utf8(name) || name.empty())
    throw Refusal{"e-mail and name must be UTF-8 text"};
  PasswordHash hash = hash_password(password, iterations);
  auto tx = db.write();
  auto exists = tx.prepare("SELECT 1 FROM users WHERE email = ?1");
  exists.bind(1, a[0]);
  if (exists.step()) throw Refusal{"user exists: " + a[0]};
  tx.prepare(
        "INSERT INTO users (email, name, password_salt, password_hash, password_iterations) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, a[0])
      .bind(2, name)
      .bind(3, hash.salt)
      .bind(4, hash.hash)
      .bind(5, int64_t{hash.iterations})
      .run();
  tx.commit();
}

// Replaces any earlier secret and prints the new one; existing backup codes stay.
void enable_totp(Db& db, int, const Args& a) {
  // Twenty random bytes make the usual 32-character secret.
  std::string secret = base32_encode(random_bytes(20));
  auto tx = db.write();
  tx.prepare("UPDATE users SET totp_secret = ?2 WHERE id = ?1").bind(1, user_id(tx, a[0])).bind(2, secret).run();
  tx.commit();
  std::cout << secret << "\n";
}

// Deletes all of the user's backup codes, then stores and prints eight new ten-digit codes. Only
// their hashes are kept, so the printout is the only copy.
void backup_codes(Db& db, int, const Args& a) {
  auto tx = db.write();
  int64_t user = user_id(tx, a[0]);
  tx.prepare("DELETE FROM backup_codes WHERE user_id = ?1").bind(1, user).run();
  for (int i = 0; i < 8; ++i) {
    std::string code = random_digits(10);
    tx.prepare("INSERT OR IGNORE INTO backup_codes (user_id, code_hash) VALUES (?1, ?2)")
        .bind(1, user)
        .bind(2, sha256_hex(code))
        .run();
    std::cout << code << "\n";
  }
  tx.commit();
}

// Prints the code valid right now from the stored secret.
void totp_now(Db& db, int, const Args& a) {
  auto tx = db.read();
  auto secret = base32_decode(totp_secret(tx, a[0]));
  if (!secret) throw Refusal{"the stored secret is damaged"};
  std::cout << totp_code(*secret, now_seconds()) << "\n";
}

// Prints the code of the user's newest mail row, by highest id.
void last_mail_code(Db& db, int, const Args& a) {
  auto tx = db.read();
  auto row = tx.prepare("SELECT code FROM mail WHERE user_id = ?1 ORDER BY id DESC LIMIT 1");
  row.bind(1, user_id(tx, a[0]));
  if (!row.step()) throw Refusal{"no mail for " + a[0]};
  std::cout << row.text(0) << "\n";
}

// Names must be non-empty and unique. The new id is printed before the commit.
void add_company(Db& db, int, const Args& a) {
  if (a[0].empty()) throw Refusal{"empty company name"};
  auto tx = db.write();
  auto exists = tx.prepare("SELECT 1 FROM companies WHERE name = ?1");
  exists.bind(1, a[0]);
  if (exists.step()) throw Refusal{"company exists: " + a[0]};
  tx.prepare("INSERT INTO companies (name) VALUES (?1)").bind(1, a[0]).run();
  std::cout << tx.last_insert_id() << "\n";
  tx.commit();
}

// Prints the folder id, which is the existing one when the company already has a top folder of
// that name.
void add_company_folder(Db& db, int, const Args& a) {
  auto tx = db.write();
  int64_t id = add_top_folder(tx, company_tree(company_id(tx, a[0])), a[1]);
  tx.commit();
  std::cout << id << "\n";
}

// Adds a member, or replaces an existing member's access; either way the
// member's scope changes, so their client rebuilds its company mirror.
void add_member(Db& db, int, const Args& a) {
  bool editable = true;
  std::vector<std::string> readonly_names;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--readonly-access") {
      editable = false;
    } else if (a[i] == "--readonly-folder" && i + 1 < a.size()) {
      readonly_names.push_back(a[++i]);
    } else {
      throw Refusal{"unknown option: " + a[i]};
    }
  }
  auto tx = db.write();
  int64_t company = company_id(tx, a[0]);
  int64_t user = user_id(tx, a[1]);
  std::vector<int64_t> readonly;
  for (const auto& name : readonly_names) {
    auto folder = top_folder(tx, company_tree(company), name);
    if (!folder) throw Refusal{"no company folder named " + name};
    readonly.push_back(*folder);
  }
  auto other = tx.prepare("SELECT company_id FROM members WHERE user_id = ?1");
  other.bind(1, user);
  // A user belongs to at most one company; re-adding to the same company falls through to the
  // update.
  if (other.step() && other.i64(0) != company) throw Refusal{a[1] + " already belongs to another company"};
  tx.prepare(
        "INSERT INTO members (user_id, company_id, editable, scope) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (user_id) "
        "DO UPDATE SET editable = excluded.editable, scope = excluded.scope")
      .bind(1, user)
      .bind(2, company)
      .bind(3, int64_t{editable})
      .bind(4, next_scope(tx, company))
      .run();
  tx.prepare("DELETE FROM member_readonly WHERE user_id = ?1").bind(1, user).run();
  for (int64_t folder : readonly)
    tx.prepare("INSERT OR IGNORE INTO member_readonly (user_id, folder_id) VALUES (?1, ?2)").bind(1, user).bind(2, folder).run();
  tx.commit();
}

// Refuses when the user is not a member of that company, and also clears the user's read-only
// folder list.
void remove_member(Db& db, int, const Args& a) {
  auto tx = db.write();
  int64_t company = company_id(tx, a[0]);
  int64_t user = user_id(tx, a[1]);
  tx.prepare("DELETE FROM members WHERE user_id = ?1 AND company_id = ?2").bind(1, user).bind(2, company).run();
  if (tx.changes() == 0) throw Refusal{a[1] + " is not a member of " + a[0]};
  tx.prepare("DELETE FROM member_readonly WHERE user_id = ?1").bind(1, user).run();
  tx.commit();
}

// Stores the Safe's key material. Without "root_id" (or with null) a folder
// «Сейф» at the top of the user's drive becomes the Safe's root.
void set_vault(Db& db, int, const Args& a) {
  std::ifstream file(a[1]);
  if (!file) throw Refusal{"cannot read " + a[1]};
  Json keys = Json::parse(file, nullptr, false);
  if (keys.is_discarded() || !keys.is_object()) throw Refusal{a[1] + " is not a JSON object"};
  for (const char* member : {"salt", "iv", "wrapped", "recovery_iv", "recovery_wrapped"})
    if (!keys.contains(member) || !keys[member].is_string()) throw Refusal{std::string("missing text member ") + member};
  if (!keys.contains("iterations") || !keys["iterations"].is_number_unsigned() ||
      keys["iterations"].get<uint64_t>() > UINT32_MAX)
    throw Refusal{"\"iterations\" must be an unsigned 32-bit integer"};
  auto tx = db.write();
  int64_t user = user_id(tx, a[0]);
  if (!keys.contains("root_id") || keys["root_id"].is_null()) {
    // An existing top folder «Сейф» is reused rather than duplicated.
    keys["root_id"] = add_top_folder(tx, personal_tree(user), "Сейф");
  } else {
    auto root = keys["root_id"].is_number_integer() ? load_node(tx, keys["root_id"].get<int64_t>()) : std::nullopt;
    if (!root || root->deleted || root->kind != "folder" || root->tree != personal_tree(user))
      throw Refusal{"\"root_id\" must name a folder of the user's drive"};
  }
  tx.prepare("UPDATE users SET vault = ?2 WHERE id = ?1").bind(1, user).bind(2, keys.dump()).run();
  tx.commit();
  std::cout << keys["root_id"].get<int64_t>() << "\n";
}

// One line per live node, sorted by path: kind, size, SHA-256 ("-" for a
// folder) and the path from the top, separated by tabs.
void print_tree(Tx& tx, const std::string& tree) {
  std::map<int64_t, Node> nodes;
  for (auto& node : live_nodes(tx, tree)) nodes.emplace(node.id, std::move(node));
  std::vector<std::pair<std::string, const Node*>> lines;
  for (const auto& [id, node] : nodes) {
    std::string path = node.name;
    auto parent = node.parent_id;
    for (size_t depth = 0; parent && depth <= nodes.size(); ++depth) {
      auto it = nodes.find(*parent);
      if (it == nodes.end()) break;
      path = it->second.name + "/" + path;
      parent = it->second.parent_id;
    }
    lines.emplace_back(path, &node);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& [path, node] : lines)
    std::cout << node->kind << "\t" << node->size << "\t" << (node->sha256.empty() ? "-" : node->sha256) << "\t"
              << path << "\n";
}

void user_tree(Db& db, int, const Args& a) {
  auto tx = db.read();
  print_tree(tx, personal_tree(user_id(tx, a[0])));
}

void company_nodes(Db& db, int, const Args& a) {
  auto tx = db.read();
  print_tree(tx, company_tree(company_id(tx, a[0])));
}

// COUNT must be at least 1 and goes into "remaining". The prefix must start with '/'.
void add_fault(Db& db, const std::string& prefix, const std::string& action, int64_t status, const std::string& count_text) {
  auto count = number(count_text);
  if (!count || *count < 1) throw Refusal{"COUNT must be a positive number"};
  if (prefix.empty() || prefix[0] != '/') throw Refusal{"PATH-PREFIX must begin with /"};
  auto tx = db.write();
  tx.prepare("INSERT INTO faults (prefix, action, status, remaining) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, prefix)
      .bind(2, action)
      .bind(3, status)
      .bind(4, *count)
      .run();
  tx.commit();
}

// Only HTTP error statuses from 400 to 599 are accepted.
void fail_fault(Db& db, int, const Args& a) {
  auto status = number(a[1]);
  if (!status || *status < 400 || *status > 599) throw Refusal{"STATUS must be 400-599"};
  add_fault(db, a[0], "fail", *status, a[2]);
}

// Drop and pass rules store 200 because they take no status argument.
void drop_fault(Db& db, int, const Args& a) { add_fault(db, a[0], "drop", 200, a[1]); }

void pass_fault(Db& db, int, const Args& a) { add_fault(db, a[0], "pass", 200, a[1]); }

// Shows only rules with remaining > 0, in the order they were added, as tab-separated lines.
void list_faults(Db& db, int, const Args&) {
  auto tx = db.read();
  auto row = tx.prepare("SELECT action, prefix, status, remaining FROM faults WHERE remaining > 0 ORDER BY id");
  while (row.step()) std::cout << row.text(0) << "\t" << row.text(1) << "\t" << row.i64(2) << "\t" << row.i64(3) << "\n";
}

// The pause is kept in the rule's status column.
void slow_fault(Db& db, int, const Args& a) {
  // Allows 1 to 600000 milliseconds, which is at most ten minutes.
  auto pause = number(a[1]);
  if (!pause || *pause < 1 || *pause > 600'000) throw Refusal{"MILLISECONDS must be 1-600000"};
  add_fault(db, a[0], "slow", *pause, a[2]);
}

// Removes every rule, including those already used up.
void clear_faults(Db& db, int, const Args&) {
  auto tx = db.write();
  tx.exec("DELETE FROM faults");
  tx.commit();
}

// Built once on first use; std::map keeps the names sorted for lookup.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"add-user", {2, 3, add_user}},
      {"enable-totp", {1, 1, enable_totp}},
      {"backup-codes", {1, 1, backup_codes}},
      {"totp-now", {1, 1, totp_now}},
      {"last-mail-code", {1, 1, last_mail_code}},
      {"add-company", {1, 1, add_company}},
      {"add-company-folder", {2, 2, add_company_folder}},
      {"add-member", {2, SIZE_MAX, add_member}},
      {"remove-member", {2, 2, remove_member}},
      {"set-vault", {2, 2, set_vault}},
      {"fail", {3, 3, fail_fault}},
      {"drop", {2, 2, drop_fault}},
      {"pass", {2, 2, pass_fault}},
      {"faults", {0, 0, list_faults}},
      {"slow", {3, 3, slow_fault}},
      {"clear-faults", {0, 0, clear_faults}},
      {"tree", {1, 1, user_tree}},
      {"company-tree", {1, 1, company_nodes}},
  };
  return table;
}

}  // namespace

// Exits with 2 for an unknown command or a wrong argument count, without touching the data folder.
// Exits with 1 for a Refusal or any other std::exception, and with 0 on success.
int run_admin(const std::filesystem::path& data, int pbkdf2_iterations, const std::vector<std::string>& args) {
  if (args.empty() || !commands().count(args[0])) {
    std::cerr << "unknown admin command; see server/README.md\n";
    return 2;
  }
  const Command& command = commands().at(args[0]);
  Args rest(args.begin() + 1, args.end());
  if (rest.size() < command.least_args || rest.size() > command.most_args) {
    std::cerr << args[0] << ": wrong number of arguments; see server/README.md\n";
    return 2;
  }
  try {
    std::filesystem::create_directories(data);
    Db db(database_path(data));
    command.run(db, pbkdf2_iterations, rest);
    return 0;
  } catch (const Refusal& refusal) {
    std::cerr << args[0] << ": " << refusal.message << "\n";
  } catch (const std::exception& error) {
    std::cerr << args[0] << ": " << error.what() << "\n";
  }
  return 1;
}

}  // namespace korvel::server

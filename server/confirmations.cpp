// Confirmed deletions. A request to delete nodes becomes a confirmation that
// asks for the account password, a one-time code when the account has them,
// and a code "mailed" to the user (written to the server's log and kept in
// the mail table for the admin command line). When the last factor is
// accepted the nodes and everything below them are deleted.
//
// A wrong code answers 400 with a Russian detail and leaves the confirmation
// pending with that factor not done; the fifth wrong code ends it as failed.
#include <iostream>
#include <set>

#include "crypto.h"
#include "nodes.h"
#include "service.h"

namespace korvel::server {
namespace {

// Counted per confirmation across every factor: each rejected code raises wrong_codes, and the
// attempt that brings it to 5 ends the confirmation as failed, so four wrong attempts still leave
// it pending.
constexpr int kWrongCodesAllowed = 5;
// Bound on the size of the node_ids array, checked before any node is read; 10000 ids pass and
// 10001 are refused with 400.
constexpr size_t kMostNodes = 10000;

// One row of the confirmations table in memory. node_ids, required and done are JSON arrays stored
// as dumped text, and the mailed code is kept only as its SHA-256 hex.
struct Confirmation {
  std::string id;
  int64_t user_id = 0;
  Json node_ids;
  Json required;
  Json done;
  std::string state;
  std::string failure;
  std::string email_code_hash;
  int64_t wrong_codes = 0;
  int64_t expires_at = 0;
};

// The client's view: email_code_hash, wrong_codes and expires_at stay on the server, and failure
// appears only once it is set.
Json confirmation_json(const Confirmation& c) {
  Json out = {{"id", c.id},       {"kind", "delete"}, {"state", c.state},
              {"required", c.required}, {"done", c.done},   {"node_ids", c.node_ids}};
  if (!c.failure.empty()) out["failure"] = c.failure;
  return out;
}

// Writes back only the fields that change after the insert. An empty failure is stored as NULL,
// which load turns back into an empty string through coalesce.
void save(Tx& tx, const Confirmation& c) {
  auto update = tx.prepare(
      "UPDATE confirmations SET done = ?2, state = ?3, failure = ?4, wrong_codes = ?5 WHERE id = ?1");
  update.bind(1, c.id).bind(2, c.done.dump()).bind(3, c.state).bind(5, c.wrong_codes);
  if (c.failure.empty())
    update.bind_null(4);
  else
    update.bind(4, c.failure);
  update.run();
}

// Loads the caller's confirmation, ending it first when its time ran out.
std::optional<Confirmation> load(Tx& tx, const Caller& caller, std::string_view id) {
  // Matching user_id as well makes another user's confirmation id answer as not found.
  auto row = tx.prepare(
      "SELECT id, user_id, node_ids, required, done, state, coalesce(failure, ''), coalesce(email_code_hash, ''), "
      "wrong_codes, expires_at FROM confirmations WHERE id = ?1 AND user_id = ?2");
  row.bind(1, id).bind(2, caller.user_id);
  if (!row.step()) return std::nullopt;
  Confirmation c{row.text(0), row.i64(1), Json::parse(row.text(2)), Json::parse(row.text(3)),
                 Json::parse(row.text(4)), row.text(5), row.text(6), row.text(7), row.i64(8), row.i64(9)};
  // Expiry is applied lazily, when a confirmation is read; at exactly expires_at it already counts
  // as expired. The save joins the caller's transaction and is lost unless that commits.
  if (c.state == "pending" && now_seconds() >= c.expires_at) {
    c.state = "expired";
    c.failure = "Время на подтверждение истекло";
    save(tx, c);
  }
  return c;
}

bool contains(const Json& list, std::string_view value) {
  for (const auto& item : list)
    if (item.is_string() && item.get<std::string>() == value) return true;
  return false;
}

// Deletes every node that is still there, once the last factor is in.
void carry_out(Tx& tx, const Caller& caller, Confirmation& c) {
  // Two passes: every permission check runs before anything is deleted, so one node the caller may
  // no longer change fails the whole confirmation and deletes nothing.
  std::vector<Node> nodes;
  for (const auto& id : c.node_ids) {
    auto node = load_node(tx, id.get<int64_t>());
    // Nodes removed since the confirmation was made are skipped, not treated as a failure.
    if (!node || node->deleted) continue;
    auto allowed = changeable_node(tx, caller, node->id);
    if (!allowed) {
      c.state = "failed";
      c.failure = "Нет прав на удаление: " + allowed.error().detail;
      return;
    }
    nodes.push_back(*node);
  }
  for (const auto& node : nodes) {
    auto still = load_node(tx, node.id);  // an earlier node's subtree may have held it
    if (still && !still->deleted) delete_subtree(tx, *still);
  }
  // Reached only when every remaining node passed its check; the deletions land with the save in
  // submit_factor's transaction.
  c.state = "completed";
}

}  // namespace

Outcome<Json> Service::create_confirmation(const Caller& caller, std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  auto kind = get_string(*request, "kind");
  if (!kind) return fail(kind.error());
  if (*kind != "delete") return fail(bad_request("Неизвестный вид подтверждения"));
  auto ids = request->find("node_ids");
  if (ids == request->end() || !ids->is_array() || ids->empty() || ids->size() > kMostNodes)
    return fail(bad_request("Поле «node_ids» должно быть непустым списком целых чисел"));
  std::vector<int64_t> node_ids;
  for (const auto& id : *ids) {
    // JSON integers above INT64_MAX are refused so that get<int64_t> cannot wrap; negative ids
    // pass here and are left to changeable_node.
    if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > uint64_t{INT64_MAX}))
      return fail(bad_request("Поле «node_ids» должно быть непустым списком целых чисел"));
    node_ids.push_back(id.get<int64_t>());
  }

  auto tx = db_.write();
  // Each node's tree is collected so that a request mixing a personal tree with a company tree is
  // refused.
  std::set<std::string> trees;
  for (int64_t id : node_ids) {
    auto node = changeable_node(tx, caller, id);
    if (!node) return fail(node.error());
    trees.insert(node->tree);
  }
  if (trees.size() > 1) return fail(bad_request("Удаляйте свои файлы и файлы компании по отдельности"));
  auto user = tx.prepare("SELECT email, totp_secret IS NOT NULL FROM users WHERE id = ?1");
  user.bind(1, caller.user_id);
  if (!user.step()) return fail(Problem{401, "Требуется вход"});
  std::string email = user.text(0);
  // Order is password, then totp only for a user with a secret, then email; without a secret this
  // gives ["password","email"]. submit_factor accepts the listed factors in any order.
  Json required = Json::array({"password"});
  if (user.i64(1) != 0) required.push_back("totp");
  required.push_back("email");

  // The plain code goes only to the mail table and the log; the confirmation row holds its hash.
  std::string code = random_digits(6);
  Confirmation c{random_hex(16), caller.user_id, Json(node_ids), required, Json::array(), "pending", "", sha256_hex(code),
                 0, now_seconds() + options_.confirmation_ttl_seconds};
  auto insert = tx.prepare(
      "INSERT INTO confirmations (id, user_id, node_ids, required, done, state, email_code_hash, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind(1, c.id).bind(2, c.user_id).bind(3, c.node_ids.dump()).bind(4, c.required.dump()).bind(5, c.done.dump());
  insert.bind(6, c.state).bind(7, c.email_code_hash).bind(8, c.expires_at);
  insert.run();
  // Inserted in the same transaction, so a mail row exists only for a confirmation that was
  // committed.
  tx.prepare("INSERT INTO mail (user_id, code, sent_at) VALUES (?1, ?2, ?3)")
      .bind(1, caller.user_id)
      .bind(2, code)
      .bind(3, now_text())
      .run();
  tx.commit();
  // The server has no mail service: the log stands in for the mailbox.
  std::cerr << "mail to " << email << ": deletion code " << code << std::endl;
  return confirmation_json(c);
}

Outcome<Json> Service::submit_factor(const Caller& caller, std::string_view id, std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  auto factor = get_string(*request, "factor");
  if (!factor) return fail(factor.error());
  auto code = get_string(*request, "code");
  if (!code) return fail(code.error());

  std::optional<Confirmation> c;
  PasswordHash password;
  std::string totp_secret;
  {
    auto tx = db_.write();
    c = load(tx, caller, id);
    if (!c) return fail(not_found("Подтверждение не найдено"));
    auto user = tx.prepare(
        "SELECT password_salt, password_hash, password_iterations, coalesce(totp_secret, '') FROM users WHERE id = ?1");
    user.bind(1, caller.user_id);
    if (!user.step()) return fail(Problem{401, "Требуется вход"});
    password = PasswordHash{user.text(0), user.text(1), static_cast<int>(user.i64(2))};
    totp_secret = user.text(3);
    tx.commit();
  }
  // A finished confirmation, or a factor already done, answers the current state without checking
  // the code, so a repeat never counts as a wrong code.
  if (c->state != "pending" || contains(c->done, *factor)) return confirmation_json(*c);
  if (!contains(c->required, *factor)) return fail(bad_request("Этот способ подтверждения не запрашивался"));

  // Password hashing is slow: it runs without holding the database.
  bool accepted = false;
  if (*factor == "password") {
    accepted = verify_password(*code, password);
  } else if (*factor == "totp") {
    auto secret = base32_decode(totp_secret);
    // base32_decode of an empty secret succeeds with no bytes, so the emptiness check is what
    // refuses totp for a user without a secret.
    accepted = secret && !totp_secret.empty() && totp_verify(*secret, *code, now_seconds());
  } else if (*factor == "email") {
    accepted = equal_secret(sha256_hex(*code), c->email_code_hash);
  }

  // Reloaded because another request may have changed the row during verification; of two parallel
  // correct submissions of one factor, the second finds it done and does not push it twice.
  auto tx = db_.write();
  c = load(tx, caller, id);
  if (!c) return fail(not_found("Подтверждение не найдено"));
  if (c->state != "pending" || contains(c->done, *factor)) {
    tx.commit();
    return confirmation_json(*c);
  }
  if (!accepted) {
    ++c->wrong_codes;
    std::string detail = "Неверный код";
    if (c->wrong_codes >= kWrongCodesAllowed) {
      c->state = "failed";
      c->failure = "Слишком много неверных кодов: удаление отменено";
      detail = c->failure;
    }
    save(tx, *c);
    tx.commit();
    return fail(bad_request(detail));
  }
  c->done.push_back(*factor);
  if (c->done.size() == c->required.size()) carry_out(tx, caller, *c);
  // Saved whether carry_out completed or failed, so a failed permission check is stored along with
  // the factor that triggered it.
  save(tx, *c);
  tx.commit();
  return confirmation_json(*c);
}

Outcome<Json> Service::cancel_confirmation(const Caller& caller, std::string_view id) {
  auto tx = db_.write();
  auto c = load(tx, caller, id);
  if (!c) return fail(not_found("Подтверждение не найдено"));
  // Only a pending confirmation can be cancelled; any other state is answered unchanged, without
  // an error.
  if (c->state == "pending") {
    c->state = "failed";
    c->failure = "Удаление отменено";
    save(tx, *c);
  }
  tx.commit();
  return confirmation_json(*c);
}

}  // namespace korvel::server

// Session rows: identity groups, merging, upsert, delete and the start-up reconciliation.

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/historysvc/store.h"
#include "internal/storage/models.h"
#include "shared/protocolconst/protocolconst.h"

namespace fenwyr::historysvc {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace internal {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A missing status is treated like an empty one. The merge below takes an empty result to mean
// that the row has no usable status.
std::string Normalized(const std::optional<std::string>& status) {
  return std::string(protocolconst::NormalizeSessionStatus(status.value_or("")));
}

}  // namespace

// Follows ids and server ids from row to row until a round brings no new key. Asking for "local"
// may find a row with server id "srv"; the next round asks for "srv" and finds the rows that share
// it. Blank keys are dropped, so two blank keys give an empty result without a query. The rows
// come back ordered by id.
Result<std::vector<Row>> LoadIdentityGroupTx(const Tx& tx, std::string_view key,
                                             std::string_view second_key) {
  std::set<std::string> asked;
  std::set<std::string> next;
  for (std::string_view k : {key, second_key}) {
    if (!Blank(k)) next.insert(Trim(k));
  }
  std::map<std::string, Row> group;
  // Keys asked for already would find the same rows again: each round asks only for the keys the
  // rows of the last one brought (usually one, so the statement stays the cached one-key form).
  while (!next.empty()) {
    const std::vector<std::string> list(next.begin(), next.end());
    // Marking the keys before the rows are read is what ends the loop: a row always brings back a
    // key it was found by, and rows may point at each other.
    asked.insert(next.begin(), next.end());
    next.clear();
    const std::string in = "(" + Placeholders(list.size()) + ")";
    // The statement has two IN lists, so the keys are bound twice: two keys make four arguments.
    storage::Args args = ToArgs(list);
    args.insert(args.end(), list.begin(), list.end());
    std::string where = "WHERE \"id\" IN " + in;
    where += " OR \"server_session_id\" IN ";
    where += in;
    auto rows = tx.Select<Row>(where, args);
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) {
      for (std::string k : {Trim(r.id), Trim(r.server_session_id)}) {
        if (!k.empty() && asked.count(k) == 0) next.insert(std::move(k));
      }
      // A row can turn up in more than one round; emplace keeps the first copy. The keys were
      // taken from the row above, before it is moved away here.
      group.emplace(r.id, std::move(r));
    }
  }
  std::vector<Row> out;
  out.reserve(group.size());
  for (auto& [id, r] : group) out.push_back(std::move(r));
  return out;
}

// Picks one server id for a group: the given one, else that of a row whose id equals its own
// server id, else the smallest non-blank one in string order. The result is empty when no row has
// any, which callers must expect.
std::string EffectiveServerSessionID(const std::vector<Row>& rows, std::string_view given) {
  if (!Blank(given)) return Trim(given);
  for (const auto& r : rows) {
    if (!r.server_session_id.empty() && r.server_session_id == r.id) return r.server_session_id;
  }
  std::string smallest;
  for (const auto& r : rows) {
    std::string s = Trim(r.server_session_id);
    if (!s.empty() && (smallest.empty() || s < smallest)) smallest = std::move(s);
  }
  return smallest;
}

// Returns the index of the row that stands for the group. A row whose id is the server id wins
// outright; otherwise the higher source rank decides, then the later update, then the smaller id,
// so the choice does not depend on row order. An empty vector also gives 0, so callers must check
// for rows before indexing.
size_t PreferredSessionIndex(const std::vector<Row>& rows, std::string_view server_id) {
  if (!server_id.empty()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == server_id) return i;
    }
  }
  size_t best = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const Row& c = rows[best];
    const Row& r = rows[i];
    const int rc = SessionSourceRank(c.source.value_or("")),
              rr = SessionSourceRank(r.source.value_or(""));
    if (rr != rc) {
      if (rr > rc) best = i;
    } else if (r.updated_at != c.updated_at) {
      if (r.updated_at > c.updated_at) best = i;
    } else if (r.id < c.id) {
      best = i;
    }
  }
  return best;
}

// Combines two versions of a session without touching the database. Source rank settles
// conflicting texts, with time as the tie-break, while status goes by time alone. An empty current
// id means there is nothing stored yet, and the incoming row becomes the base.
Row MergeSessionMetadata(const Row& current, const Row& incoming) {
  const std::string cur_status = Normalized(current.status);
  const std::string in_status = Normalized(incoming.status);
  const bool from_current = !current.id.empty();
  Row out = from_current ? current : incoming;
  out.status = from_current ? cur_status : in_status;
  const int cur_rank = SessionSourceRank(current.source.value_or(""));
  const int in_rank = SessionSourceRank(incoming.source.value_or(""));
  // At equal rank and equal time the incoming side wins, so sending the same update again with a
  // corrected text takes effect.
  const bool trusted =
      in_rank > cur_rank || (in_rank == cur_rank && incoming.updated_at >= current.updated_at);

  // Rank and time play no part here: a non-empty incoming server id replaces the stored one even
  // when it comes from an older update.
  if (!incoming.server_session_id.empty()) out.server_session_id = incoming.server_session_id;
  // Trust matters only when both sides have text. A blank incoming value cannot erase a stored
  // one, and a blank stored value is filled even from a less trusted side.
  auto choose = [&](std::string Row::*f) {
    const std::string& c = current.*f;
    const std::string& i = incoming.*f;
    if (Blank(i)) {
      out.*f = c;
    } else if (Blank(c)) {
      out.*f = i;
    } else {
      out.*f = trusted ? i : c;
    }
  };
  for (auto f : {&Row::parent_session_id, &Row::project_id, &Row::project_root, &Row::title,
                 &Row::prompt, &Row::model_family, &Row::reasoning_effort}) {
    choose(f);
  }
  // Rank is left out on purpose of the condition: a server_import at 900 with "completed" ends a
  // client row at 100 that is "active", though its title loses. An empty incoming status changes
  // nothing.
  if (!in_status.empty() && (cur_status.empty() || incoming.updated_at >= current.updated_at)) {
    out.status = in_status;
  }
  // Status was assigned a string above, so the optional holds a value here.
  if (out.status->empty()) out.status = "active";
  // The source moves only upwards in rank. At equal rank the stored word stays, even where the
  // incoming texts were taken.
  if (in_rank > cur_rank || Blank(current.source.value_or(""))) out.source = incoming.source;
  if (out.source.value_or("").empty()) out.source = "client";
  // Zero or less counts as unset, so the earliest positive start is kept: 0 and 70 give 70, 90 and
  // 0 give 90.
  if (out.created_at <= 0 || (incoming.created_at > 0 && incoming.created_at < out.created_at)) {
    out.created_at = incoming.created_at;
  }
  out.updated_at = std::max(current.updated_at, incoming.updated_at);
  out.ended_at = std::max(current.ended_at, incoming.ended_at);
  return out;
}

// Writes the columns of r to the row stored under id; the id column itself is not changed. The
// arguments must stay in the order of the placeholders, with id last.
Status UpdateSessionRowTx(const Tx& tx, const std::string& id, const Row& r) {
  auto n = tx.Exec(
      "UPDATE \"diagnosis_history_sessions\" SET \"server_session_id\" = ?, "
      "\"parent_session_id\" = ?, \"project_id\" = ?, \"project_root\" = ?, \"title\" = ?, "
      "\"prompt\" = ?, \"status\" = ?, \"model_family\" = ?, \"reasoning_effort\" = ?, "
      "\"source\" = ?, \"created_at\" = ?, \"updated_at\" = ?, \"ended_at\" = ? WHERE \"id\" = ?",
      {r.server_session_id, r.parent_session_id, r.project_id, r.project_root, r.title, r.prompt,
       r.status.value_or(""), r.model_family, r.reasoning_effort, r.source.value_or(""),
       r.created_at, r.updated_at, r.ended_at, id});
  if (!n) return Fail(n.error());
  // Zero affected rows is an error, not a silent no-op, so a caller cannot go on with a row that
  // is no longer there.
  if (*n != 1) return Fail("history: update lost session " + base::Quote(id));
  return Ok();
}

// Points the parent link at the preferred row of the parent's identity group and drops links from
// a session to itself. The row must already be stored, because the update expects to change
// exactly one. With strict set, a parent that is not found is cleared; without it the link stays
// as it is.
Status NormalizeParentLinkTx(const Tx& tx, Row& row, bool strict) {
  const std::string p = Trim(row.parent_session_id);
  if (p.empty()) return Ok();
  std::string parent;
  if (p == row.id || (!row.server_session_id.empty() && p == row.server_session_id)) {
    parent.clear();
  } else {
    auto group = LoadIdentityGroupTx(tx, p);
    if (!group) return Fail(group.error());
    if (group->empty()) {
      if (!strict) return Ok();
    } else {
      // The group is known to have rows here, which PreferredSessionIndex needs.
      const Row& c = (*group)[PreferredSessionIndex(*group, EffectiveServerSessionID(*group, ""))];
      // The parent may be another row of the same session, so a shared server id counts as self
      // too. The parent then stays empty and the link is cleared.
      const bool self = c.id == row.id || (!c.server_session_id.empty() &&
                                           c.server_session_id == row.server_session_id);
      if (!self) parent = c.id;
    }
  }
  if (parent == row.parent_session_id) return Ok();
  auto n = tx.Exec(
      "UPDATE \"diagnosis_history_sessions\" SET \"parent_session_id\" = ?, \"updated_at\" = ? "
      "WHERE \"id\" = ?",
      {parent, base::NowUnixMs(), row.id});
  if (!n) return Fail(n.error());
  if (*n != 1) return Fail("history: normalize parent lost session " + base::Quote(row.id));
  row.parent_session_id = parent;
  return Ok();
}

// Runs inside the caller's transaction: builds a row from the input, merges it with the row of the
// same id or inserts it, then settles the parent link. The id is the given one, else the server
// id, else a new one.
Result<Row> UpsertSessionTx(const Tx& tx, const UpsertSessionInput& in) {
  std::string id = FirstNonEmpty({in.id, in.server_session_id});
  if (id.empty()) id = NewID();
  const int64_t now = base::NowUnixMs();
  Row inc;
  inc.id = id;
  inc.server_session_id = Trim(in.server_session_id);
  inc.parent_session_id = Trim(in.parent_session_id);
  inc.project_root = Trim(in.project_root);
  inc.title = Trim(in.title);
  inc.prompt = in.prompt;
  // May be left empty here. The merge then keeps the stored status; defaulting to "active" this
  // early would let an update without a status reopen a completed session.
  inc.status = std::string(protocolconst::NormalizeSessionStatus(in.status));
  inc.model_family = Trim(in.model_family);
  inc.reasoning_effort = Trim(in.reasoning_effort);
  inc.source = Blank(in.source) ? "client" : Trim(in.source);
  inc.created_at = in.created_at > 0 ? in.created_at : now;
  // An update without a time counts as made now, so it normally wins over stored texts of the same
  // source rank.
  inc.updated_at = in.updated_at > 0 ? in.updated_at : now;
  inc.ended_at = in.ended_at;

  if (!inc.project_root.empty()) {
    auto project = tx.SelectOne<storage::Project>("WHERE \"path\" = ? ORDER BY \"id\" LIMIT 1",
                                                  {inc.project_root});
    if (!project) return Fail(project.error());
    // An unknown path leaves the project id empty, and the merge then keeps the one already
    // stored.
    if (*project) inc.project_id = (*project)->id;
  }

  auto found = tx.SelectOne<Row>("WHERE \"id\" = ?", {id});
  if (!found) return Fail(found.error());
  Row row;
  if (*found) {
    row = MergeSessionMetadata(**found, inc);
    if (auto st = UpdateSessionRowTx(tx, (*found)->id, row); !st) return Fail(st.error());
  } else {
    row = std::move(inc);
    if (row.status->empty()) row.status = "active";
    // Clearing an own id before the insert spares a second write, since NormalizeParentLinkTx
    // returns at once on an empty parent.
    if (row.parent_session_id == row.id ||
        (!row.server_session_id.empty() && row.parent_session_id == row.server_session_id)) {
      row.parent_session_id.clear();
    }
    if (auto st = storage::Insert(tx.conn, row, tx.ctx); !st) return Fail(st.error());
  }
  // Comes after the row is written because it updates that row by id. It is not strict, so a child
  // may be stored before its parent.
  if (auto st = NormalizeParentLinkTx(tx, row, false); !st) return Fail(st.error());
  return row;
}

}  // namespace internal

using namespace internal;

// Fails both for a missing holder and for a holder without a database. The caller's shared pointer
// keeps the database alive until its call is done.
Result<std::shared_ptr<storage::DB>> Service::CurrentDB() const {
  std::shared_ptr<storage::DB> db = holder_ ? holder_->Current() : nullptr;
  if (!db) return Fail("history: storage unavailable");
  return db;
}

Result<Session> Service::UpsertSession(const base::Context& ctx, const UpsertSessionInput& in) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  auto row =
      InTransactionResult<Row>(**db, ctx, [&](const Tx& tx) { return UpsertSessionTx(tx, in); });
  if (!row) return Fail(row.error());
  return ToSession(*row);
}

// Deletes the whole identity group, whichever of its ids is given, along with its messages and
// summaries. Children of the session survive and lose their parent link. An id that matches no row
// gives storage::kNotFound.
Result<bool> Service::DeleteSession(const base::Context& ctx, const std::string& session_id) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string id = Trim(session_id);
  if (id.empty()) return Fail("history: session id required");
  auto st = InTransaction(**db, ctx, [&](const Tx& tx) -> Status {
    auto group = LoadIdentityGroupTx(tx, id);
    if (!group) return Fail(group.error());
    if (group->empty()) return Fail(storage::kNotFound);
    const std::vector<std::string> keys = IdentityKeys(*group);
    const std::string in_keys = "(" + Placeholders(keys.size()) + ")";
    // The time comes first because the SET placeholder stands before those of the IN list.
    storage::Args args{base::NowUnixMs()};
    args.insert(args.end(), keys.begin(), keys.end());
    if (auto r = tx.Exec("UPDATE \"diagnosis_history_sessions\" SET \"parent_session_id\" = '', "
                         "\"updated_at\" = ? WHERE \"parent_session_id\" IN " +
                             in_keys,
                         args);
        !r) {
      return Fail(r.error());
    }
    if (auto r =
            tx.Exec("DELETE FROM \"diagnosis_history_messages\" WHERE \"session_id\" IN " + in_keys,
                    ToArgs(keys));
        !r) {
      return Fail(r.error());
    }
    // Summaries are kept under the id they were saved with, which may be any of the keys.
    if (auto r = tx.Exec(
            "DELETE FROM \"diagnosis_context_summaries\" WHERE \"session_id\" IN " + in_keys,
            ToArgs(keys));
        !r) {
      return Fail(r.error());
    }
    const std::vector<std::string> ids = SessionIDs(*group);
    auto n = tx.Exec("DELETE FROM \"diagnosis_history_sessions\" WHERE \"id\" IN (" +
                         Placeholders(ids.size()) + ")",
                     ToArgs(ids));
    if (!n) return Fail(n.error());
    // A count that differs from the rows loaded above fails the transaction body instead of
    // reporting a partial delete as success.
    if (*n != static_cast<int64_t>(ids.size())) {
      return Fail("history: deleted " + std::to_string(*n) + " sessions, want " +
                  std::to_string(ids.size()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return true;
}

// Marks rows still "active" as interrupted and returns how many changed. There is no check of age,
// so running it while sessions are in progress would end those too. Without a database it returns
// 0 rather than an error.
Result<int64_t> Service::ReconcileStaleSessions(const base::Context& ctx) {
  std::shared_ptr<storage::DB> db = holder_ ? holder_->Current() : nullptr;
  if (!db) return int64_t{0};
  const int64_t now = base::NowUnixMs();
  return db->conn().Exec(
      "UPDATE \"diagnosis_history_sessions\" SET \"status\" = 'interrupted', \"updated_at\" = ?, "
      "\"ended_at\" = ? WHERE \"status\" = ?",
      {now, now, std::string("active")}, ctx);
}

}  // namespace fenwyr::historysvc

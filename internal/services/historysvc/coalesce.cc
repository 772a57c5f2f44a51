// One session stored as several rows (local id, server id, imported copy) becomes one row.

#include <algorithm>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/historysvc/store.h"
#include "internal/storage/models.h"

namespace fenwyr::historysvc {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace internal {
namespace {

// Keys under which two rows hold the same message: equal payload and either the same sequence
// number or the same creation time and round.
std::pair<std::string, std::string> MessageDedupKeys(const MsgRow& m) {
  // NUL bytes keep the fields apart: without them role "a" with content "bc" would equal role "ab"
  // with content "c".
  std::string payload = m.role;
  payload += '\0';
  payload += m.content;
  payload += '\0';
  payload += m.content_blocks_json;
  std::string by_seq, by_time;
  // A key stays empty when its number is not positive, and an empty key matches nothing; otherwise
  // unnumbered messages with the same text would count as copies.
  if (m.seq > 0) by_seq = std::to_string(m.seq) + '\0' + payload;
  if (m.created_at > 0) {
    by_time = std::to_string(m.created_at) + '\0' + std::to_string(m.round_no) + '\0' + payload;
  }
  return {std::move(by_seq), std::move(by_time)};
}

int RankOf(const std::map<std::string, int>& ranks, const std::string& id) {
  auto it = ranks.find(id);
  return it == ranks.end() ? 0 : it->second;
}

}  // namespace

// Gathers the messages of all keys under target_id, drops copies and numbers the rest 1..n. It
// sorts twice: first so that the copy to keep is met first, then into transcript order.
Status NormalizeTranscriptTx(const Tx& tx, const std::vector<std::string>& keys,
                             const std::string& target_id,
                             const std::map<std::string, int>& ranks) {
  if (keys.empty()) return Ok();
  auto loaded = tx.Select<MsgRow>("WHERE \"session_id\" IN (" + Placeholders(keys.size()) +
                                      ") ORDER BY \"seq\" ASC, \"created_at\" ASC, \"id\" ASC",
                                  ToArgs(keys));
  if (!loaded) return Fail(loaded.error());
  std::vector<MsgRow>& msgs = *loaded;
  if (msgs.empty()) return Ok();

  // The first copy met is the one kept: the higher session rank wins, then the target's own row,
  // then the earlier one, with the id settling the rest.
  std::stable_sort(msgs.begin(), msgs.end(), [&](const MsgRow& a, const MsgRow& b) {
    const int ra = RankOf(ranks, a.session_id), rb = RankOf(ranks, b.session_id);
    if (ra != rb) return ra > rb;
    const bool ta = a.session_id == target_id, tb = b.session_id == target_id;
    if (ta != tb) return ta;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });

  std::vector<MsgRow> kept;
  kept.reserve(msgs.size());
  std::unordered_map<std::string, size_t> by_seq, by_time;  // key -> index in kept
  std::vector<std::string> duplicates;
  for (MsgRow& m : msgs) {
    // The blocks are part of the dedup payload, so they are canonicalized before the keys are
    // built; the update of the kept rows stores this same form.
    m.content_blocks_json = CanonicalBlocksJSON(m.content_blocks_json);
    auto [k1, k2] = MessageDedupKeys(m);
    // Equal keys are not enough, the two ids must allow it too: "L-1" and "S-1" with the same
    // text, number and time both stay.
    auto matches = [&](const std::unordered_map<std::string, size_t>& map, const std::string& k) {
      if (k.empty()) return false;
      auto it = map.find(k);
      return it != map.end() && MessageIDsAllowHeuristicDedup(kept[it->second].id, m.id);
    };
    if (matches(by_seq, k1) || matches(by_time, k2)) {
      duplicates.push_back(m.id);
      continue;
    }
    kept.push_back(m);
    // A message kept despite an equal key takes that key over, so later ones are compared with the
    // latest holder.
    if (!k1.empty()) by_seq[k1] = kept.size() - 1;
    if (!k2.empty()) by_time[k2] = kept.size() - 1;
  }

  if (!duplicates.empty()) {
    auto r = tx.Exec("DELETE FROM \"diagnosis_history_messages\" WHERE \"id\" IN (" +
                         Placeholders(duplicates.size()) + ")",
                     ToArgs(duplicates));
    if (!r) return Fail(r.error());
  }

  // Replaces the rank order. L-1 and S-1, both seq 1 at time 1000, fall back to id order, then
  // come L-2 (seq 2) and S-3 (seq 3); the loop below numbers them 1, 2, 3, 4.
  std::stable_sort(kept.begin(), kept.end(), [](const MsgRow& a, const MsgRow& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  int64_t n = 0;
  for (const MsgRow& m : kept) {
    ++n;
    auto r = tx.Exec(
        "UPDATE \"diagnosis_history_messages\" SET \"session_id\" = ?, \"seq\" = ?, "
        "\"content_blocks_json\" = ? WHERE \"id\" = ?",
        {target_id, n, m.content_blocks_json, m.id});
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// Chooses the surviving row, merges metadata in memory, re-keys the row, moves messages, repoints
// children, deletes the other rows and writes the merged one, in that order. It needs the caller's
// transaction, because a failure midway returns with earlier statements already run.
Result<Row> CoalesceIdentityRowsTx(const Tx& tx, const std::vector<Row>& rows,
                                   std::string_view given_server_id, bool forced) {
  if (rows.empty()) return Fail(storage::kNotFound);
  const std::string server_id = EffectiveServerSessionID(rows, given_server_id);
  // A lone row is rewritten only when forced to a different server id: forced, "loc" becomes
  // "srv-9"; unforced, "X" with server id "Y" is returned as stored.
  if (rows.size() == 1 && (!forced || server_id.empty() || rows[0].id == server_id)) {
    return rows[0];
  }
  const Row& canonical = rows[PreferredSessionIndex(rows, server_id)];
  const std::string old_id = canonical.id;
  const std::string target_id = server_id.empty() ? old_id : server_id;

  Row merged = canonical;
  for (const Row& r : rows) {
    if (&r == &canonical) continue;
    merged = MergeSessionMetadata(merged, r);
  }
  merged.id = target_id;
  if (!server_id.empty()) merged.server_session_id = server_id;
  const std::vector<std::string> keys = IdentityKeys(rows);
  // binary_search needs the keys in sorted order. A parent that is one of the session's own keys
  // would make it its own parent, so the link is cleared.
  if (std::binary_search(keys.begin(), keys.end(), merged.parent_session_id) ||
      merged.parent_session_id == target_id) {
    merged.parent_session_id.clear();
  }

  if (target_id != old_id) {
    auto n = tx.Exec("UPDATE \"diagnosis_history_sessions\" SET \"id\" = ? WHERE \"id\" = ?",
                     {target_id, old_id});
    if (!n) return Fail(n.error());
    if (*n != 1) return Fail("history: canonical identity " + base::Quote(old_id) + " disappeared");
  }

  std::map<std::string, int> ranks;
  for (const Row& r : rows) ranks[r.id] = SessionSourceRank(r.source.value_or(""));
  // target_id may name no loaded row and then starts at 0. It gets at least the merged source's
  // rank: with L "client" and S "server_import" merged as "client", S ranks no lower than L and
  // its copies are met first.
  ranks[target_id] =
      std::max(RankOf(ranks, target_id), SessionSourceRank(merged.source.value_or("")));
  if (auto st = NormalizeTranscriptTx(tx, keys, target_id, ranks); !st) return Fail(st.error());

  const std::string in_keys = "(" + Placeholders(keys.size()) + ")";
  storage::Args args{target_id, base::NowUnixMs()};
  args.insert(args.end(), keys.begin(), keys.end());
  if (auto r = tx.Exec(
          "UPDATE \"diagnosis_history_sessions\" SET \"parent_session_id\" = ?, \"updated_at\" = ? "
          "WHERE \"parent_session_id\" IN " +
              in_keys,
          args);
      !r) {
    return Fail(r.error());
  }

  std::vector<std::string> surplus;
  for (const Row& r : rows) {
    // The loaded rows still carry the ids from before the re-key; target_id is spared because the
    // merged session sits there now.
    if (r.id != old_id && r.id != target_id) surplus.push_back(r.id);
  }
  if (!surplus.empty()) {
    auto r = tx.Exec("DELETE FROM \"diagnosis_history_sessions\" WHERE \"id\" IN (" +
                         Placeholders(surplus.size()) + ")",
                     ToArgs(surplus));
    if (!r) return Fail(r.error());
  }
  // Comes after the parent update, which may have hit this very row if its stored parent was one
  // of the keys.
  if (auto st = UpdateSessionRowTx(tx, target_id, merged); !st) return Fail(st.error());
  if (auto st = NormalizeParentLinkTx(tx, merged, true); !st) return Fail(st.error());
  return merged;
}

// Even a lookup can write: a key that finds several rows merges them on the spot, so callers need
// a transaction that may write.
Result<Row> ResolveSessionTx(const Tx& tx, std::string_view key) {
  auto group = LoadIdentityGroupTx(tx, key);
  if (!group) return Fail(group.error());
  if (group->empty()) return Fail(storage::kNotFound);
  if (group->size() == 1) return group->front();
  return CoalesceIdentityRowsTx(tx, *group, "", false);
}

Result<std::string> ResolveSessionIDTx(const Tx& tx, std::string_view key) {
  const std::string k = Trim(key);
  // A session kept as one row that names no other key is its own group: only its id is read.
  if (!k.empty()) {
    auto st = tx.conn.Prepare(
        "SELECT \"id\", \"server_session_id\" FROM \"diagnosis_history_sessions\" "
        "WHERE \"id\" = ? OR \"server_session_id\" = ? LIMIT 2",
        tx.ctx);
    if (!st) return Fail(st.error());
    if (auto b = st->Bind({k, k}); !b) return Fail(b.error());
    std::vector<std::pair<std::string, std::string>> rows;
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      rows.emplace_back(st->Text(0), st->Text(1));
    }
    // One match does not prove one row: with key "L", a server id "S" may lead to further rows, so
    // the full group is loaded. An empty server id, or "L" itself, adds no such link.
    if (rows.size() == 1) {
      const std::string server = Trim(rows[0].second);
      if (Trim(rows[0].first) == k && (server.empty() || server == k)) return rows[0].first;
    }
  }
  auto row = ResolveSessionTx(tx, key);
  if (!row) return Fail(row.error());
  return row->id;
}

// Loads each group inside the loop because merging one key's group can change or remove the rows
// that a later key finds.
Status NormalizeParentLinksTx(const Tx& tx, const std::set<std::string>& keys, bool strict) {
  for (const std::string& key : keys) {
    auto group = LoadIdentityGroupTx(tx, key);
    if (!group) return Fail(group.error());
    if (group->empty()) continue;
    auto merged = CoalesceIdentityRowsTx(tx, *group, "", false);
    if (!merged) return Fail(merged.error());
    if (auto st = NormalizeParentLinkTx(tx, *merged, strict); !st) return Fail(st.error());
  }
  return Ok();
}

}  // namespace internal

using namespace internal;

Status Service::AdoptServerSessionID(const base::Context& ctx, const std::string& local_id,
                                     const std::string& server_id) {
  auto db = CurrentDB();
  if (!db) return Fail(db.error());
  const std::string local = Trim(local_id), server = Trim(server_id);
  if (local.empty() || server.empty()) return Ok();
  return InTransaction(**db, ctx, [&](const Tx& tx) -> Status {
    // Both ids seed the group, so a row already stored under the server id is merged in too; the
    // forced flag re-keys even a lone local row.
    auto group = LoadIdentityGroupTx(tx, local, server);
    if (!group) return Fail(group.error());
    if (group->empty()) return Ok();
    auto merged = CoalesceIdentityRowsTx(tx, *group, server, true);
    if (!merged) return Fail(merged.error());
    return Ok();
  });
}

}  // namespace fenwyr::historysvc

// The JSON record beside each checkpoint archive.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/ids.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/tools/checkpoint/confined.h"
#include "internal/tools/checkpoint/seal.h"
#include "internal/tools/checkpoint/store.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::checkpoint {
namespace {

constexpr std::string_view kMetaSuffix = ".json";

// A record is read and written back whole by the changes after its checkpoint; several managers
// may hold one store.
base::Mutex g_rewrite_mu;

// The ids of the records in the store folder, in name order.
base::Result<std::vector<std::string>> MetaIDs(const std::string& dir) {
  auto files = ReadStoreDir(dir);
  if (!files) return base::Fail(files.error());
  std::vector<std::string> ids;
  for (const auto& f : *files) {
    if (f.name.ends_with(kMetaSuffix))
      ids.push_back(f.name.substr(0, f.name.size() - kMetaSuffix.size()));
  }
  return ids;
}

// A missing or null field reads as an empty string, and a value of another type throws. ReadMeta
// calls this inside its try block, which turns the throw into a parse error for the record.
std::string Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    throw std::invalid_argument(std::string("field ") + key + " is not a string");
  return it->get<std::string>();
}

}  // namespace

base::Json EntriesToJSON(const std::vector<SnapshotEntry>& entries) {
  base::Json out = base::Json::array();
  for (const auto& e : entries) {
    base::Json entry = base::Json::object();
    entry["path"] = e.path;
    entry["existed"] = e.existed;
    if (e.reverted) entry["reverted"] = true;
    out.push_back(std::move(entry));
  }
  return out;
}

// The order of these assignments is the order of the keys in the file, and the record test
// compares that text exactly, so moving or adding a key breaks what it expects.
base::Json MetaToJSON(const SnapshotMeta& m) {
  base::Json j = base::Json::object();
  j["snapshot_id"] = m.snapshot_id;
  j["client_session_id"] = m.client_session_id;
  j["server_session_id"] = m.server_session_id;
  j["call_id"] = m.call_id;
  j["tool"] = m.tool;
  j["source"] = m.source;
  j["created_at"] = m.created_at;
  j["entries"] = EntriesToJSON(m.entries);
  if (m.partial) j["partial"] = true;
  return j;
}

// The id is validated before it becomes part of a path, so one such as "a/b" fails here. Reading,
// writing, deleting and marking a record all get their path from this method.
base::Result<std::string> SnapshotManager::MetaPath(const std::string& id) const {
  if (auto st = ValidateSnapshotID(id); !st) return base::Fail(st.error());
  return dir_ + "/" + id + std::string(kMetaSuffix);
}

// Replaces the whole record. It does not take g_rewrite_mu itself; MarkReverted and
// AdoptServerSessionID call it with that lock held.
base::Status SnapshotManager::WriteMeta(const SnapshotMeta& meta) {
  auto path = MetaPath(meta.snapshot_id);
  if (!path) return base::Fail(path.error());
  std::string text;
  try {
    text = base::WriteJSON(MetaToJSON(meta));
  } catch (const std::exception& e) {
    return base::Fail("snapshot: marshal meta: " + std::string(e.what()));
  }
  // Atomic, so a reader never sees half a record; owner-only like the archives.
  if (auto st = filex::WriteAtomic(*path, text, 0600); !st) {
    return base::Fail(base::Error::Wrap("snapshot: write meta", st.error()));
  }
  return base::Ok();
}

// Strict about types but lenient about absence: a missing or null field keeps its default, while a
// wrong type fails the whole record. A failed file read is returned without the "parse meta"
// prefix.
base::Result<SnapshotMeta> SnapshotManager::ReadMeta(const std::string& id) {
  auto path = MetaPath(id);
  if (!path) return base::Fail(path.error());
  auto text = filex::ReadFile(*path);
  if (!text) return base::Fail(text.error());
  auto parse_error = [&](const std::string& why) {
    return base::Fail("snapshot: parse meta " + id + ": " + why);
  };
  auto doc = base::ParseJSON(*text);
  if (!doc) return parse_error(doc.error().message());
  if (!doc->is_object()) return parse_error("not a JSON object");
  SnapshotMeta m;
  try {
    m.snapshot_id = Text(*doc, "snapshot_id");
    m.client_session_id = Text(*doc, "client_session_id");
    m.server_session_id = Text(*doc, "server_session_id");
    m.call_id = Text(*doc, "call_id");
    m.tool = Text(*doc, "tool");
    m.source = Text(*doc, "source");
    if (auto it = doc->find("created_at"); it != doc->end() && !it->is_null()) {
      if (!it->is_number_integer()) return parse_error("field created_at is not an integer");
      m.created_at = it->get<int64_t>();
    }
    if (auto it = doc->find("entries"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return parse_error("field entries is not an array");
      for (const auto& e : *it) {
        if (!e.is_object()) return parse_error("an entry is not an object");
        SnapshotEntry entry;
        entry.path = Text(e, "path");
        if (auto ex = e.find("existed"); ex != e.end() && !ex->is_null()) {
          if (!ex->is_boolean()) return parse_error("field existed is not a boolean");
          entry.existed = ex->get<bool>();
        }
        if (auto rv = e.find("reverted"); rv != e.end() && !rv->is_null()) {
          if (!rv->is_boolean()) return parse_error("field reverted is not a boolean");
          entry.reverted = rv->get<bool>();
        }
        m.entries.push_back(std::move(entry));
      }
    }
    if (auto it = doc->find("partial"); it != doc->end() && !it->is_null()) {
      if (!it->is_boolean()) return parse_error("field partial is not a boolean");
      m.partial = it->get<bool>();
    }
  } catch (const std::exception& e) {
    return parse_error(e.what());
  }
  // A record that does not state its id takes the one from its file name, so WriteMeta can find
  // the path for it again.
  if (m.snapshot_id.empty()) m.snapshot_id = id;
  return m;
}

base::Status SnapshotManager::DeleteMeta(const std::string& id) {
  auto path = MetaPath(id);
  if (!path) return base::Fail(path.error());
  // A record that is already gone counts as deleted, so a repeated call succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Error::Wrap("snapshot: remove meta", base::ErrnoError("remove " + *path, errno)));
  }
  return base::Ok();
}

base::Status SnapshotManager::MarkReverted(const std::string& id, const std::string& path) {
  // Held from the read to the write, or two managers marking different files of one checkpoint
  // could each write back a record without the other's mark.
  base::MutexLock lock(g_rewrite_mu);
  auto meta_path = MetaPath(id);
  if (!meta_path) return base::Fail(meta_path.error());
  struct stat st {};
  // A checkpoint without a record is left without one; other stat failures go on to ReadMeta.
  if (::stat(meta_path->c_str(), &st) != 0 && errno == ENOENT) return base::Ok();
  auto m = ReadMeta(id);
  if (!m) return base::Fail(m.error());
  bool changed = false;
  for (auto& e : m->entries) {
    // The path is compared byte for byte, so it must have the form stored in the record. An entry
    // already marked does not count as a change, which spares the rewrite.
    if (e.path == path && !e.reverted) changed = e.reverted = true;
  }
  return changed ? WriteMeta(*m) : base::Ok();
}

base::Result<std::vector<SnapshotMeta>> SnapshotManager::ListMetas(
    const std::vector<std::string>& session_ids) {
  std::vector<SnapshotMeta> kept;
  std::vector<std::string> wanted;
  for (const auto& id : session_ids) {
    if (!id.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) {
      wanted.push_back(id);
    }
  }
  // Empty and repeated ids were dropped above, so {"", ""} ends here with an empty list and
  // without a look at the folder.
  if (wanted.empty()) return kept;
  auto ids = MetaIDs(dir_);
  if (!ids) return base::Fail(ids.error());
  std::vector<SnapshotMeta> all;
  for (const auto& id : *ids) {
    // A record beside an archive this client did not make tells nothing true.
    if (!SealLooksValid(dir_, id, Readable())) continue;
    auto m = ReadMeta(id);
    // An unreadable record is left out instead of failing the listing.
    if (m) all.push_back(std::move(*m));
  }
  // A listing may name several sessions at once; only a pair of one client id and one other id
  // that no record uses as its client id can be a client id with its server id. Anything else
  // would tie a record to another session.
  std::set<std::string> client_ids;
  // This needs a full pass first: a client id may belong to a record later in the list than the
  // one being filled.
  for (const auto& m : all) client_ids.insert(m.client_session_id);
  for (auto& m : all) {
    const bool match = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& id) {
      return id == m.client_session_id || id == m.server_session_id;
    });
    if (!match) continue;
    // With {"cli-A", "srv-A"}, a record of cli-A without a server id gets srv-A. With {"cli-A",
    // "cli-B"}, where cli-B has a record of its own, the other id is in client_ids and nothing is
    // filled. As wanted holds no empty id, a record that gets here matched by its client id.
    if (m.server_session_id.empty() && wanted.size() == 2 && !m.client_session_id.empty()) {
      const std::string& other = wanted[0] == m.client_session_id
                                     ? wanted[1]
                                     : (wanted[1] == m.client_session_id ? wanted[0] : "");
      if (!other.empty() && client_ids.count(other) == 0) {
        m.server_session_id = other;
        (void)WriteMeta(m);
      }
    }
    kept.push_back(std::move(m));
  }
  return kept;
}

// Unlike ListMetas, this replaces a server id that is already set: "srv-old" becomes "srv-new" in
// the records of that client. An empty id, or two equal ids after trimming, change nothing and
// count as success.
base::Status SnapshotManager::AdoptServerSessionID(const std::string& client_session_id,
                                                   const std::string& server_session_id) {
  const std::string client(base::TrimSpace(client_session_id));
  const std::string server(base::TrimSpace(server_session_id));
  if (client.empty() || server.empty() || client == server) return base::Ok();
  base::MutexLock lock(g_rewrite_mu);
  auto ids = MetaIDs(dir_);
  if (!ids) return base::Fail(ids.error());
  base::Status first;
  for (const auto& id : *ids) {
    // A record beside an archive this client did not make may be anything a repository ships.
    if (!SealLooksValid(dir_, id, Readable())) continue;
    auto m = ReadMeta(id);
    if (!m || m->client_session_id != client || m->server_session_id == server) continue;
    m->server_session_id = server;
    // The first failure is kept and the loop goes on, so one failed write does not stop the other
    // records from being updated.
    if (auto st = WriteMeta(*m); !st && first) first = st;
  }
  return first;
}

}  // namespace fenwyr::checkpoint

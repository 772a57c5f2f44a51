#include "internal/services/storagesvc/storagesvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/storage/models.h"
#include "internal/storage/usage.h"
#include "internal/utils/filex/filex.h"

namespace fenwyr::storagesvc {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

void to_json(base::Json& j, const Stats& s) {
  j = base::Json{{"path", s.path},
                 {"isCustom", s.is_custom},
                 {"defaultPath", s.default_path},
                 {"sizeBytes", s.size_bytes}};
}

void from_json(const base::Json& j, Stats& s) {
  s.path = j.value("path", "");
  s.is_custom = j.value("isCustom", false);
  s.default_path = j.value("defaultPath", "");
  s.size_bytes = j.value("sizeBytes", int64_t{0});
}

void to_json(base::Json& j, const TableInfo& t) {
  j = base::Json{
      {"name", t.name},          {"labelKey", t.label_key},   {"clearable", t.clearable},
      {"rowCount", t.row_count}, {"sizeBytes", t.size_bytes}, {"estimated", t.estimated}};
}

void from_json(const base::Json& j, TableInfo& t) {
  t.name = j.value("name", "");
  t.label_key = j.value("labelKey", "");
  t.clearable = j.value("clearable", false);
  t.row_count = j.value("rowCount", int64_t{0});
  t.size_bytes = j.value("sizeBytes", int64_t{0});
  t.estimated = j.value("estimated", false);
}

void to_json(base::Json& j, const TableStats& t) {
  j = base::Json{{"totalBytes", t.total_bytes}, {"tables", t.tables}};
}

void from_json(const base::Json& j, TableStats& t) {
  t.total_bytes = j.value("totalBytes", int64_t{0});
  t.tables.clear();
  if (auto it = j.find("tables"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) t.tables.push_back(e.get<TableInfo>());
  }
}

namespace {

constexpr const char* kSuffixes[] = {"", "-wal", "-shm"};

std::string Clean(const std::string& p) { return std::filesystem::path(p).lexically_normal(); }

// True when both paths name the same file, however it is reached (links included).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Status PreflightWritable(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path();
  if (auto s = filex::EnsureDir(dir); !s) return s;
  const std::string probe = dir + "/.fenwyr-write-test";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::ErrnoError("create " + probe, errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return Fail(base::ErrnoError("remove " + probe, errno));
  return Ok();
}

// The preference that names the database file the user made (an empty file chosen as the
// target): when the database moves on, that file is emptied again instead of deleted.
constexpr char kUserFileKey[] = "storage.user_file";

// A file already at the target is only taken over when it is a database of this client (or
// empty): anything else, another program's SQLite file included, is somebody's document. True
// when the target is an empty file the user made.
Result<bool> CheckExistingTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // nothing there to lose
    return Fail(base::ErrnoError("stat " + path, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(path + " is a folder; choose a file name inside it");
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  if (st.st_size == 0) return true;
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL, the 16-byte header
  char head[sizeof kMagic] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError("open " + path, errno));
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  const bool sqlite =
      n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kMagic, sizeof kMagic) == 0;
  if (sqlite) {
    auto ours = storage::IsClientDatabase(path);
    if (!ours) return Fail(ours.error());
    if (*ours) return false;
  }
  return Fail(path + " already exists and is not a Fenwyr database; choose another file");
}

// `written` becomes true once `to` has been opened for writing, and so holds what it held no more.
Status CopyFile(const std::string& from, const std::string& to, bool& written) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(base::ErrnoError("open " + from, errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return Fail(base::ErrnoError("create " + to, err));
  }
  written = true;
  // A file that existed keeps its mode through O_CREAT; the records must not be readable by others.
  Status result = Ok();
  if (::fchmod(out, 0600) != 0) result = Fail(base::ErrnoError("chmod " + to, errno));
  char buf[1 << 16];
  while (result) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(base::ErrnoError("read " + from, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = Fail(base::ErrnoError("write " + to, errno));
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  if (result && ::fsync(out) != 0) result = Fail(base::ErrnoError("sync " + to, errno));
  if (::close(out) != 0 && result) result = Fail(base::ErrnoError("close " + to, errno));
  ::close(in);
  return result;
}

// Copies the database file and its journals; `copied` lists the destination files written, a
// copy cut short included, so that a failed move leaves none of them behind.
Status CopyDBSet(const std::string& from, const std::string& to, std::vector<std::string>& copied) {
  for (const char* suffix : kSuffixes) {
    const std::string src = from + suffix;
    const std::string dst = to + suffix;
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(base::ErrnoError("stat " + src, errno));
      // A journal left by whatever file stood at the target would be replayed into the copy.
      if (*suffix != '\0') ::unlink(dst.c_str());
      continue;
    }
    bool written = false;
    auto s = CopyFile(src, dst, written);
    if (written) copied.push_back(dst);
    if (!s) return s;
  }
  return Ok();
}

// Removes a database's files; a main file the user made is only emptied again.
void RemoveDatabase(const std::string& path, bool user_file,
                    const std::vector<std::string>& files) {
  for (const auto& f : files) {
    if (user_file && f == path) {
      (void)::truncate(f.c_str(), 0);
    } else {
      ::unlink(f.c_str());
    }
  }
}

}  // namespace

Result<Stats> Service::GetStats(const base::Context&) {
  auto def = storage::DefaultDBPath();
  if (!def) return Fail(def.error());
  Stats s;
  s.default_path = *def;
  s.is_custom = !cfg_.Get().data_path.empty();
  auto db = holder_.Current();
  s.path = db->path();
  s.size_bytes = storage::FileSize(s.path).value_or(0);
  return s;
}

Result<TableStats> Service::GetTableStats(const base::Context& ctx) {
  std::vector<std::string> names;
  for (const auto& d : storage::Registry()) names.emplace_back(d.table);
  auto db = holder_.Current();
  auto usage = storage::CollectTableUsage(db->conn(), ctx, names, db->path());
  if (!usage) return Fail(usage.error());
  TableStats out;
  for (size_t i = 0; i < storage::Registry().size(); ++i) {
    const auto& d = storage::Registry()[i];
    const auto& u = (*usage)[i];
    out.tables.push_back(TableInfo{std::string(d.table), std::string(d.label_key), d.clearable,
                                   u.row_count, u.size_bytes, u.estimated});
    out.total_bytes += u.size_bytes;
  }
  return out;
}

Status Service::ClearTable(const base::Context& ctx, const std::string& table) {
  const auto* d = storage::FindDescriptor(table);
  if (d == nullptr) return Fail("unknown table: " + table);
  if (!d->clearable) return Fail("table " + table + " is not clearable");
  auto db = holder_.Current();
  // The name is the registry's, never the caller's text.
  auto r =
      db->conn().Exec("DELETE FROM " + storage::QuoteIdent(d->table) + " WHERE 1 = 1", {}, ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Service::TryReopenLegacy(const std::string& old_path) {
  // The old file was sound a moment ago: should it fail now, it stays as it is for the next start.
  auto db = storage::Open(old_path, {.recover = false});
  if (!db) {
    return Fail(Error::WithCause(
        "storagesvc: failed to reopen legacy db at " + old_path + ": " + db.error().message(),
        db.error()));
  }
  holder_.Swap(*db);
  return Ok();
}

Status Service::SetCustomPath(const base::Context&, const std::string& path) {
  base::MutexLock lock(mu_);
  if (path.empty()) return Fail("path required");
  std::string target;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail("abs path: " + ec.message());
  target = abs.lexically_normal();
  if (target.size() > 1 && target.back() == '/') target.pop_back();

  auto current = holder_.Current();
  if (target == Clean(current->path()) || SameFile(target, current->path())) return Ok();

  auto user_file = CheckExistingTarget(target);
  if (!user_file) return Fail(Error::Wrap("storagesvc", user_file.error()));
  if (auto s = PreflightWritable(target); !s)
    return Fail(Error::Wrap("target not writable", s.error()));
  if (auto s = storage::WALCheckpoint(current->conn()); !s) {
    return Fail(Error::Wrap("checkpoint", s.error()));
  }
  const std::string old_path = current->path();
  auto named = storage::GetPreference(current->conn(), kUserFileKey);
  const bool old_user_file = named && *named && **named == old_path;
  if (auto s = current->Close(); !s) return Fail(Error::Wrap("close current", s.error()));

  // Restores the old database after a failed step, or reports why it cannot.
  auto undo = [&](const std::vector<std::string>& copies, const Error& err) -> Status {
    mu_.AssertHeld();  // called only below, under the lock
    if (auto s = TryReopenLegacy(old_path); !s) return s;
    RemoveDatabase(target, *user_file, copies);
    return Fail(err);
  };

  std::vector<std::string> copied;
  if (auto s = CopyDBSet(old_path, target, copied); !s) {
    return undo(copied, Error::Wrap("copy db set", s.error()));
  }
  // The copy must open as it is: a copy that would need the recovery would be replaced by an empty
  // database and the old files deleted below.
  auto fresh = storage::Open(target, {.recover = false});
  if (!fresh) return undo(copied, Error::Wrap("open new", fresh.error()));
  holder_.Swap(*fresh);
  // The copy carries the old database's note; it must name the new file or nothing.
  Status noted = Ok();
  if (*user_file) {
    noted = storage::UpsertPreference((*fresh)->conn(), kUserFileKey, target);
  } else if (auto r = (*fresh)->conn().Exec(R"(DELETE FROM "preferences" WHERE "key" = ?)",
                                            {std::string(kUserFileKey)});
             !r) {
    noted = Fail(r.error());
  }
  if (!noted) {
    (void)(*fresh)->Close();
    return undo(copied, Error::Wrap("open new", noted.error()));
  }

  if (auto s = cfg_.SetDataPath(target); !s) {
    (void)(*fresh)->Close();
    return undo(copied, Error::Wrap("persist config", s.error()));
  }
  RemoveDatabase(
      old_path, old_user_file,
      {old_path, old_path + "-wal", old_path + "-shm", old_path + storage::kCleanCloseSuffix});
  return Ok();
}

Status Service::ResetPath(const base::Context& ctx) {
  auto def = storage::DefaultDBPath();
  if (!def) return Fail(def.error());
  if (Clean(*def) != Clean(holder_.Current()->path())) {
    if (auto s = SetCustomPath(ctx, *def); !s) return s;
  }
  return cfg_.ResetDataPath();
}

}  // namespace fenwyr::storagesvc

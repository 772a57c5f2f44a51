/*
 * Keeps one credentials record on disk as JSON sealed with a key that lives in a second file of
 * the same folder. Loading reads the file, opens it with the key from StoreKey and parses it with
 * DecodeJSON; saving runs EncodeJSON, seals the text and replaces the file. The public functions
 * that read or write the record take g_store_mu and then call the helpers ending in Locked, which
 * expect it to be held. StoreKey takes g_key_mu inside that, so the lock order is g_store_mu
 * first, then g_key_mu. SealSecret and OpenSecret need only the key and leave the store lock
 * alone.
 */
#include "internal/credstore/credstore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/timeutil.h"
#include "internal/utils/cryptox/cryptox.h"
#include "internal/utils/filex/filex.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::credstore {

const base::Error ErrNoCredentials = base::Error::Sentinel("credstore: no credentials stored");

namespace {

constexpr char kCredentialsFile[] = "credentials.bin";
constexpr char kKeyFile[] = "credstore.key";

base::Mutex g_store_mu;  // serialises every read and write of the credentials file

base::Mutex g_key_mu;
// Empty until StoreKey first runs, then holds the key or the error. An error is kept too, so a
// later call does not try the files again.
std::optional<base::Result<std::string>> g_key GUARDED_BY(g_key_mu);  // one attempt per process

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not read
// again.
void WipeString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

base::Error NotOwned(const std::string& path) {
  return base::Error::New(path + " is not owned by the current user");
}

// Outcome of reading one of the store's files.
struct ReadResult {
  int err = 0;  // errno of the open or read; 0 on success
  // Set for a file that is not regular or has another owner. err stays 0 then, so callers must
  // test this flag before using data.
  bool foreign = false;
  std::string data;
};

// Reads a file that must be a regular file of ours; a final symlink is not followed. A file of
// ours that others may read is made owner-only again.
ReadResult ReadOwnedFile(const std::string& path) {
  ReadResult r;
  // With O_NOFOLLOW a link as the last path component makes open fail, so a link is reported
  // through err and not through foreign.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  struct stat st;
  // The open descriptor is examined, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    r.err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    r.foreign = true;
  } else {
    // 077 selects the group and other bits: 0644 & 077 is 044, so the mode is reset, while 0600
    // gives 0 and is left alone.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<size_t>(n));
    // Bytes read before the failure stay in data, so callers look at err first.
    if (n < 0) r.err = errno;
  }
  ::close(fd);
  return r;
}

// The store folder exists, is ours and is owner-only.
base::Status EnsureOwnedDir(const std::string& dir) {
  if (auto st = filex::EnsureDir(dir); !st) {
    return base::Fail(base::Error::Wrap("credstore: ensure dir", st.error()));
  }
  struct stat st;
  // stat follows links, so the owner and mode examined are those of the directory the path leads
  // to.
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Error::Wrap("credstore: ensure dir", base::ErrnoError(dir, errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Error::Wrap("credstore: ensure dir", NotOwned(dir)));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::Wrap("credstore: ensure dir", base::ErrnoError(dir, errno)));
  }
  return base::Ok();
}

// Runs under g_key_mu, from StoreKey. A new key is made only when the file is absent or has the
// wrong length; every other trouble ends in an error.
base::Result<std::string> LoadOrCreateKey() {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = EnsureOwnedDir(*dir); !st) return base::Fail(st.error());
  const std::string path = *dir + "/" + kKeyFile;
  ReadResult existing = ReadOwnedFile(path);
  if (existing.foreign) return base::Fail(base::Error::Wrap("credstore: read key", NotOwned(path)));
  // Length is the only test of the content. An empty or 31-byte file falls through to replacement.
  if (existing.err == 0 && existing.data.size() == cryptox::kKeySize) return existing.data;
  WipeString(existing.data);
  // A key that is there but could not be read is kept: replacing it would make every
  // credential sealed with it unreadable over what may be a passing fault.
  if (existing.err != 0 && existing.err != ENOENT) {
    return base::Fail(
        base::Error::Wrap("credstore: read key", base::ErrnoError(path, existing.err)));
  }
  // A missing or damaged key is replaced; credentials sealed with the old one are lost.
  auto key = cryptox::NewKey();
  if (!key) return key;
  // The key reaches the disk before anyone gets it, so nothing is sealed with a key that a restart
  // would lose.
  if (auto st = filex::WriteAtomic(path, *key, 0600); !st) {
    return base::Fail(base::Error::Wrap("credstore: persist key", st.error()));
  }
  return key;
}

// The lock is held through the file work, so threads that ask first at the same time share one key
// instead of each creating its own.
base::Result<std::string> StoreKey() {
  base::MutexLock lock(g_key_mu);
  if (!g_key) g_key = LoadOrCreateKey();
  return *g_key;
}

base::Result<std::string> CredentialsPath() {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/" + kCredentialsFile;
}

// Absent and null keys leave the field's default, and unknown keys are ignored. The first wrong
// type is noted in `bad` and reported only at the end, so that the wipe below runs before that
// return.
base::Result<Credentials> DecodeJSON(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(base::Error::Wrap("credstore: decode", doc.error()));
  if (!doc->is_object()) return base::Fail("credstore: decode: not a JSON object");
  Credentials c;
  std::string bad;
  auto text_field = [&](const char* key, std::string& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return;
    if (it->is_string()) {
      out = it->get<std::string>();
    } else if (bad.empty()) {
      bad = key;
    }
  };
  auto int_field = [&](const char* key, int64_t& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return;
    // An unsigned value above INT64_MAX, such as 9223372036854775808, counts as a wrong type
    // instead of turning negative; 1.5 is refused as no integer.
    bool fits =
        it->is_number_integer() && (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX);
    if (fits) {
      out = it->get<int64_t>();
    } else if (bad.empty()) {
      bad = key;
    }
  };
  text_field("user_id", c.user_id);
  text_field("email", c.email);
  text_field("role", c.role);
  text_field("server_url", c.server_url);
  text_field("access_jwt", c.access_jwt);
  text_field("refresh_token", c.refresh_token);
  text_field("device_id", c.device_id);
  text_field("trust_level", c.trust_level);
  int_field("last_verified_at", c.last_verified);
  int_field("last_server_contact_at", c.last_server_contact);
  int_field("updated_at", c.updated_at);
  // The parsed document held tokens too; wipe its strings before it is freed.
  for (auto& [key, value] : doc->items()) {
    if (value.is_string()) WipeString(value.get_ref<std::string&>());
  }
  if (!bad.empty()) return base::Fail("credstore: decode: wrong type for \"" + bad + "\"");
  return c;
}

base::Result<Credentials> LoadLocked() {
  auto path = CredentialsPath();
  if (!path) return base::Fail(path.error());
  ReadResult file = ReadOwnedFile(*path);
  // Only a missing file gives the sentinel. Update starts from an empty record on it, so any other
  // failure reported this way would let a save overwrite a record that is still there.
  if (file.err == ENOENT) return base::Fail(ErrNoCredentials);
  if (file.foreign) return base::Fail(base::Error::Wrap("credstore: read", NotOwned(*path)));
  if (file.err != 0) {
    return base::Fail(base::Error::Wrap("credstore: read", base::ErrnoError(*path, file.err)));
  }
  // The key is asked for only once a file was read, so a load with nothing stored creates neither
  // folder nor key.
  auto key = StoreKey();
  if (!key) return base::Fail(key.error());
  auto plain = cryptox::OpenWithKey(*key, file.data);
  if (!plain) return base::Fail(plain.error());
  auto creds = DecodeJSON(*plain);
  WipeString(*plain);
  return creds;
}

base::Status SaveLocked(const Credentials& creds) {
  // Comes before the write because the first StoreKey call also creates the folder the file goes
  // into.
  auto key = StoreKey();
  if (!key) return base::Fail(key.error());
  std::string plain = EncodeJSON(creds);
  auto blob = cryptox::SealWithKey(*key, plain);
  // Wiped before the result is checked, so a failed seal leaves no plain text in this buffer
  // either.
  WipeString(plain);
  if (!blob) return base::Fail(blob.error());
  auto path = CredentialsPath();
  if (!path) return base::Fail(path.error());
  if (auto st = filex::WriteAtomic(*path, *blob, 0600); !st) {
    return base::Fail(base::Error::Wrap("credstore: write", st.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Dir() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(base::Error::Wrap("credstore: resolve home dir", home.error()));
  return *home + "/.fenwyr";
}

// Says nothing about whether the file can be opened or decoded; Load may still fail after a true.
bool Exists() {
  auto path = CredentialsPath();
  struct stat st;
  return path && ::stat(path->c_str(), &st) == 0;
}

base::Result<Credentials> Load() {
  base::MutexLock lock(g_store_mu);
  return LoadLocked();
}

base::Status Save(const Credentials& creds) {
  base::MutexLock lock(g_store_mu);
  return SaveLocked(creds);
}

// `change` runs with g_store_mu held, so it must not call Load, Save or another function here that
// takes that lock.
base::Result<Credentials> Update(const std::function<void(Credentials&)>& change) {
  base::MutexLock lock(g_store_mu);
  auto creds = LoadLocked();
  if (!creds) {
    // A damaged or foreign file ends here: `change` is not run and the file stays as it was.
    if (!base::Is(creds.error(), ErrNoCredentials)) return creds;
    creds = Credentials{};
  }
  change(*creds);
  if (auto st = SaveLocked(*creds); !st) return base::Fail(st.error());
  return creds;
}

base::Result<Credentials> UpdateExisting(const std::function<base::Status(Credentials&)>& change) {
  base::MutexLock lock(g_store_mu);
  auto creds = LoadLocked();
  if (!creds) return creds;
  if (auto st = change(*creds); !st) return base::Fail(st.error());
  if (auto st = SaveLocked(*creds); !st) return base::Fail(st.error());
  return creds;
}

base::Status TouchServerContact(std::chrono::milliseconds min_interval) {
  // Only a stored sign-in is stamped: after a sign-out nothing comes back.
  auto updated = UpdateExisting([&](Credentials& c) -> base::Status {
    const int64_t now = base::NowUnixMs();
    const int64_t min_ms = min_interval.count();
    // With a 60000 ms interval, a contact 10000 ms ago is left alone and one 70000 ms ago is
    // stamped. A stored 0 means no contact yet and is stamped.
    if (min_ms > 0 && c.last_server_contact > 0 && now - c.last_server_contact < min_ms) {
      return base::Ok();
    }
    c.last_server_contact = now;
    c.updated_at = now;
    return base::Ok();
  });
  if (!updated && !base::Is(updated.error(), ErrNoCredentials)) return base::Fail(updated.error());
  return base::Ok();
}

namespace {

base::Status ClearLocked() {
  auto path = CredentialsPath();
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Wrap("credstore: clear", base::ErrnoError(*path, errno)));
  }
  logx::For("credstore").Info("credentials cleared");
  return base::Ok();
}

}  // namespace

base::Status Clear() {
  base::MutexLock lock(g_store_mu);
  return ClearLocked();
}

// `matches` runs between the load and the unlink under one lock, so no other thread can save a
// newer record in between. A record that cannot be read gives an error and is not removed.
base::Result<bool> ClearIf(const std::function<bool(const Credentials&)>& matches) {
  base::MutexLock lock(g_store_mu);
  auto creds = LoadLocked();
  if (!creds) {
    if (base::Is(creds.error(), ErrNoCredentials)) return false;
    return base::Fail(creds.error());
  }
  if (!matches(*creds)) return false;
  if (auto st = ClearLocked(); !st) return base::Fail(st.error());
  return true;
}

base::Result<std::string> SealSecret(std::string_view plain) {
  auto key = StoreKey();
  if (!key) return base::Fail(key.error());
  return cryptox::SealWithKey(*key, plain);
}

base::Result<std::optional<std::string>> OpenSecret(std::string_view blob) {
  auto key = StoreKey();
  if (!key) return base::Fail(key.error());
  auto plain = cryptox::OpenWithKey(*key, blob);
  if (!plain) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*plain));
}

// The returned text holds the tokens in clear, so the caller should wipe it, as SaveLocked does.
std::string EncodeJSON(const Credentials& c) {
  base::Json j = base::Json::object();
  j["user_id"] = c.user_id;
  j["email"] = c.email;
  j["role"] = c.role;
  j["server_url"] = c.server_url;
  j["access_jwt"] = c.access_jwt;
  j["refresh_token"] = c.refresh_token;
  j["device_id"] = c.device_id;
  j["trust_level"] = c.trust_level;
  j["last_verified_at"] = c.last_verified;
  j["last_server_contact_at"] = c.last_server_contact;
  j["updated_at"] = c.updated_at;
  std::string out = base::WriteJSON(j);
  // The JSON object holds its own copies of the tokens, which are wiped once the text is written.
  for (auto& [key, value] : j.items()) {
    if (value.is_string()) WipeString(value.get_ref<std::string&>());
  }
  return out;
}

void ResetForTesting() {
  base::MutexLock lock(g_key_mu);
  if (g_key && *g_key) WipeString(**g_key);
  g_key.reset();
}

}  // namespace fenwyr::credstore

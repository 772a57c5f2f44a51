// Input attachments: files the user attaches become UserInputAttachment messages with a preview
// and either the bytes inline or a data reference whose bytes go as data chunks. Pasted clipboard
// content is saved as a private file first, whose path the interface then attaches.

#include "internal/services/agentsvc/attachments.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/auth/opener.h"
#include "internal/base/base64.h"
#include "internal/base/env.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/neighbours.h"
#include "internal/services/agentsvc/text.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/services/projectsvc/ownedroot.h"
#include "internal/tools/browser/browser.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::agentsvc {
namespace {

namespace fs = std::filesystem;
using base::TrimSpace;

std::string Errno(int err) { return base::ErrnoText(err); }

// The absolute, lexically cleaned form of `p` (no "." or ".." parts, no trailing "/").
std::string CleanAbsolute(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  // If the current folder cannot be determined, the path is cleaned as given and may stay
  // relative.
  if (ec) abs = fs::path(std::string(p));
  // Works on the text alone, without looking at links on disk. "/a/b/../c/" becomes "/a/c/" here
  // and loses its last slash below, where the size test keeps "/" itself intact.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// "a/b/" gives "b", a name without a slash comes back whole, "///" gives "/" and an empty path
// gives ".". ClipboardAttachmentName relies on that "." being trimmed away to nothing.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// From the last "." of the base name on, lower-cased; empty when there is none.
std::string Extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = path.substr(dot);
  // A separator after the dot means the dot belongs to a folder: "/a.b/c" has no extension. A name
  // such as ".bashrc" counts as extension from its first character.
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) {
    return "";
  }
  return base::ToLowerASCII(ext);
}

// The system's table of extensions: /etc/mime.types, read once.
const std::map<std::string, std::string>& SystemMediaTypes() {
  // Initialising a local static runs once even when threads race for it. A missing file leaves the
  // table empty, and media types are then judged by content.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      // A line holds a type and its extensions: "text/html html htm" adds ".html" and ".htm".
      // Lines with no extension add nothing, and emplace keeps the first type when an extension is
      // listed twice.
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace("." + base::ToLowerASCII(ext), type);
    }
    return t;
  }();
  return table;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::HexEncode(digest, sizeof digest);
}

// What `fd` reads, at most `limit` bytes.
base::Result<std::string> ReadUpTo(int fd, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  // A single read may return less than asked for, so it repeats until the limit or the end of the
  // file. A read interrupted by a signal is tried again.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The file an open descriptor reads, every link on the way resolved.
std::string OpenedPath(int fd) {
  std::error_code ec;
  // Asks the kernel which file the descriptor holds instead of resolving the path again, which
  // could by now lead elsewhere. On failure the result is empty, and OwnFileRefusal refuses that.
  auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "" : p.string();
}

// U8_NEXT yields a negative value for malformed bytes; the first test keeps those out of the ICU
// lookups.
bool LetterOrDigit(UChar32 c) { return c >= 0 && (u_isalpha(c) || u_isdigit(c)); }

// Makes the folder (and its parents) owner-only when missing and opens it. A folder that is a
// symbolic link, not a directory or not the user's own is refused; a group or world bit is
// taken away.
base::Result<int> OpenPrivateDir(const std::string& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is left for the
  // open below to refuse.
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    fs::path built;
    // Tries each prefix in turn: for "/run/x" that is "/", "/run" and "/run/x". Those already
    // there report EEXIST and keep their mode; only new ones get 0700.
    for (const auto& part : fs::path(folder)) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno(errno));
    }
  }
  // O_NOFOLLOW covers only the last part of the path; links among the parents are followed. From
  // here on the checks use the descriptor, so they concern the very folder that was opened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Fail(folder + " is not a directory of its own");
    }
    return base::Fail(Errno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Fail(folder + " is not owned by the current user");
  }
  // 077 selects the group and world bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is
  // not touched. errno is saved because close may overwrite it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(Errno(err));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> UniqueAttachmentPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    const std::string_view trimmed = TrimSpace(p);
    if (trimmed.empty()) continue;
    // Duplicates are found by cleaned absolute path, but the text returned is the first spelling,
    // trimmed. "a.txt" and "./a.txt" give just "a.txt"; a link and its target count as two files,
    // since links are not resolved.
    if (seen.insert(CleanAbsolute(trimmed)).second) out.emplace_back(trimmed);
  }
  return out;
}

std::string DetectAttachmentMediaType(std::string_view path, std::string_view content) {
  const std::string ext = Extension(path);
  if (!ext.empty()) {
    const auto& table = SystemMediaTypes();
    // The name outranks the content: a picture called "x.txt" takes whatever type the table has
    // for ".txt". Content is examined only when the extension is missing or unknown.
    if (auto it = table.find(ext); it != table.end()) return it->second;
  }
  if (content.empty()) return "application/octet-stream";
  return SniffContentType(content);
}

std::string ClassifyAttachmentKind(std::string_view media_type, std::string_view content) {
  const std::string type = base::ToLowerASCII(media_type);
  // Tested before the word list, so "image/svg+xml" is an image even though it contains "xml".
  if (type.starts_with("image/")) return "image";
  if (type.starts_with("text/")) return "text";
  for (const char* word : {"json", "xml", "yaml", "toml"}) {
    if (type.find(word) != std::string::npos) return "text";
  }
  // Last resort for types that say nothing about text: "application/octet-stream" with valid UTF-8
  // and no zero byte is still "text".
  if (base::IsValidUTF8(content) && content.find('\0') == std::string_view::npos) return "text";
  return "binary";
}

std::string RelativeAttachmentHint(std::string_view path, std::string_view project_root) {
  const std::string_view root = TrimSpace(project_root);
  if (!root.empty()) {
    const fs::path rel =
        fs::path(CleanAbsolute(path)).lexically_relative(fs::path(CleanAbsolute(root)));
    std::string r = rel.string();
    // With root "/p", "/p/src/a.c" gives "src/a.c". "/q/a.c" would give "../q/a.c" and falls
    // through to the base name "a.c", so the hint does not reveal folders outside the project.
    if (!r.empty() && r != "." && !r.starts_with("..") && !rel.is_absolute()) {
      for (char& c : r) {
        if (c == '\\') c = '/';
      }
      return r;
    }
  }
  return BaseName(path);
}

bool LooksSensitiveAttachmentName(std::string_view path) {
  const std::string name = base::ToLowerASCII(BaseName(path));
  if (name == ".env" || name.starts_with(".env.")) return true;
  // Matches anywhere in the name, so "tokenizer.py" is marked as well as "api_token.txt". Only the
  // name is judged, not the content.
  for (const char* word : {"credential", "secret", "token"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  static const std::set<std::string> kKeyExtensions = {".cer", ".crt", ".key",
                                                       ".p12", ".pem", ".pfx"};
  return kKeyExtensions.count(name.substr(dot)) != 0;
}

// Returns the reason as the end of a sentence that starts with the attachment's name, or "" when
// the file may be attached. `real` must already have its links resolved, or a link into a
// protected folder would pass the comparison.
std::string AttachmentPreparer::OwnFileRefusal(const std::string& real) {
  // A file whose real location is unknown cannot be compared with the protected places, so it is
  // refused.
  if (real.empty()) return "cannot be resolved";
  for (const auto& dir : projectsvc::ClientStateDirs()) {
    if (projectsvc::IsWithin(real, dir)) return "is in Fenwyr's own data or credential folder";
  }
  if (holder_ != nullptr) {
    // Without an open database there is no path to compare, and this check is skipped.
    if (auto db = holder_->Current()) {
      const std::string db_path = projectsvc::RealOrClean(db->path());
      // SQLite keeps recent writes and shared state in files beside the database, so those names
      // are refused too: for "/x/a.db" also "/x/a.db-wal" and "/x/a.db-shm".
      for (const char* suffix : {"", "-wal", "-shm"}) {
        if (real == db_path + suffix) return "is Fenwyr's own database";
      }
    }
  }
  return "";
}

base::Result<PreparedAttachment> AttachmentPreparer::PrepareOne(const std::string& path,
                                                                const std::string& project_root) {
  const std::string abs = CleanAbsolute(TrimSpace(path));
  const std::string name = BaseName(abs);
  // A line feed in a name would break the lines the name is shown in.
  if (abs.find('\n') != std::string::npos) {
    return base::Fail("agentsvc: attachment " + base::Quote(abs) + " has a line feed in its name");
  }
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted; where it leads is judged after
  // opening.
  if (::stat(abs.c_str(), &st) != 0) {
    return base::Fail("agentsvc: stat attachment " + base::Quote(abs) + ": " + Errno(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail("agentsvc: attachment " + base::Quote(name) + " is not a regular file");
  }
  // A file of exactly the limit is accepted.
  if (st.st_size > kMaxAttachmentBytes) {
    return base::Fail("agentsvc: attachment " + base::Quote(abs) + " exceeds " +
                      std::to_string(kMaxAttachmentBytes) + " bytes");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Non-blocking, so a file swapped for a pipe after the check cannot hang the call. What is
  // checked below is the file this descriptor reads, whatever links led to it.
  const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::Fail("agentsvc: read attachment " + base::Quote(abs) + ": " + Errno(errno));
  }
  // Closes the descriptor on every return from here on, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string real = OpenedPath(fd);
  if (auto refusal = OwnFileRefusal(real); !refusal.empty()) {
    return base::Fail("agentsvc: attachment " + base::Quote(name) + " " + refusal);
  }
  // Asks for one byte more than stat reported so that growth shows: a 10-byte file that has grown
  // to 12 yields 11 bytes here, and one that shrank yields fewer than 10. Either way the size test
  // below fails.
  auto content = ReadUpTo(fd, size + 1);
  if (!content) {
    return base::Fail("agentsvc: read attachment " + base::Quote(abs) + ": " +
                      content.error().message());
  }
  if (content->size() != size) {
    return base::Fail("agentsvc: attachment " + base::Quote(name) + " changed while reading");
  }

  const std::string media_type = DetectAttachmentMediaType(abs, *content);
  const std::string kind = ClassifyAttachmentKind(media_type, *content);
  std::string preview;
  bool truncated = false;
  if (kind == "text" && !content->empty()) {
    // "text" may have been decided by the media type alone, so the bytes need not be UTF-8 and are
    // made valid first. The cut is counted in code points and therefore cannot split a character.
    preview = base::ToValidUTF8(*content);
    if (CountCodePoints(preview) > kAttachmentPreviewChars) {
      preview = std::string(FirstCodePoints(preview, kAttachmentPreviewChars));
      truncated = true;
    }
  }

  PreparedAttachment out;
  auto& m = out.message;
  m.set_attachment_id("att-" + base::NewID());
  // File names on Linux are bytes; the protocol's text fields must be valid UTF-8.
  m.set_display_name(base::ToValidUTF8(name));
  m.set_relative_path_hint(base::ToValidUTF8(RelativeAttachmentHint(abs, project_root)));
  m.set_kind(kind);
  m.set_media_type(media_type);
  m.set_size_bytes(static_cast<int64_t>(size));
  // Size and digest describe the complete file; `truncated` speaks only of the preview.
  m.set_sha256(Sha256Hex(*content));
  // A harmless name may lead to a secret one.
  m.set_sensitive(LooksSensitiveAttachmentName(abs) || LooksSensitiveAttachmentName(real));
  m.set_truncated(truncated);
  m.set_preview(preview);
  (*m.mutable_meta())["source"] = "user_input";

  const transport::RuntimeTransferConfig cfg = transport_.CurrentRuntimeConfig();
  // A limit of zero or less means everything goes inline. With a limit of 1000, a file of 1000
  // bytes is still inline and one of 1001 goes by reference.
  if (cfg.data_inline_max_bytes > 0 && static_cast<int64_t>(size) > cfg.data_inline_max_bytes) {
    const std::string data_id =
        "attachment-" + transport::SanitizeDataID(m.attachment_id()) + "-" + base::NewID();
    auto* ref = m.mutable_data_ref();
    ref->set_data_id(data_id);
    auto* d = ref->mutable_descriptor();
    d->set_data_id(data_id);
    d->set_owner("client");
    d->set_kind("attachment");
    d->set_media_type(media_type);
    d->set_encoding("raw");
    d->set_size_bytes(static_cast<int64_t>(size));
    d->set_sha256(m.sha256());
    d->set_sensitive(m.sensitive());
    d->set_truncated(truncated);
    d->set_preview(preview);
    d->set_summary(m.display_name());
    (*d->mutable_meta())["attachment_id"] = m.attachment_id();
    (*d->mutable_meta())["display_name"] = m.display_name();
    (*d->mutable_meta())["kind"] = kind;
    // The message now carries only the reference; the bytes wait here for SendChunks. Moving is
    // possible because preview, digest and size have already been taken from the content.
    out.payload = std::move(*content);
  } else {
    m.set_inline_payload(std::move(*content));
  }
  return out;
}

base::Result<std::vector<PreparedAttachment>> AttachmentPreparer::Prepare(
    const base::Context& ctx, const std::vector<std::string>& paths,
    const std::string& project_root) {
  const auto unique = UniqueAttachmentPaths(paths);
  std::vector<PreparedAttachment> out;
  if (unique.empty()) return out;
  // Counted after duplicates are removed, so naming one file repeatedly does not use up the limit.
  if (unique.size() > kMaxInputAttachments) {
    return base::Fail("agentsvc: too many attachments: " + std::to_string(unique.size()) + " > " +
                      std::to_string(kMaxInputAttachments));
  }
  for (const auto& p : unique) {
    // Cancellation is noticed between files, not during the reading of one.
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto prepared = PrepareOne(p, project_root);
    // All or nothing: the first file that fails discards those already prepared.
    if (!prepared) return base::Fail(prepared.error());
    out.push_back(std::move(*prepared));
  }
  return out;
}

base::Status AttachmentPreparer::SendChunks(const base::Context& ctx, DiagnosisStream& stream,
                                            const std::vector<PreparedAttachment>& prepared,
                                            bool acknowledged) {
  for (const auto& att : prepared) {
    // Inline attachments have no data reference and already carry their bytes in the message, so
    // there is nothing to send for them.
    if (!att.message.has_data_ref() || att.payload.empty()) continue;
    const std::string& id = att.message.data_ref().data_id();
    // Read again for each attachment, so a changed configuration applies from the next one on.
    const int64_t chunk = transport_.CurrentRuntimeConfig().data_chunk_size_bytes;
    auto st = acknowledged
                  ? transport_.SendDataChunksContext(ctx, &stream, id, chunk, att.payload)
                  : transport_.SendDataChunksContextNoAck(ctx, &stream, id, chunk, att.payload);
    // Stops at the first failure; chunks of earlier attachments may already have been sent.
    if (!st) return st;
  }
  return base::Ok();
}

// ---- clipboard ----

std::string ClipboardAttachmentExtension(std::string_view media_type) {
  // Drops parameters: "text/plain; charset=utf-8" is looked up as "text/plain". Without a ";" the
  // search returns npos and the whole text is kept.
  std::string_view type = media_type.substr(0, media_type.find(';'));
  static const std::map<std::string, std::string, std::less<>> kExtensions = {
      {"image/png", ".png"},     {"image/jpeg", ".jpg"},      {"image/jpg", ".jpg"},
      {"image/gif", ".gif"},     {"image/webp", ".webp"},     {"image/bmp", ".bmp"},
      {"image/svg+xml", ".svg"}, {"text/plain", ".txt"},      {"application/json", ".json"},
      {"text/json", ".json"},    {"application/pdf", ".pdf"},
  };
  auto it = kExtensions.find(base::ToLowerASCII(TrimSpace(type)));
  return it == kExtensions.end() ? ".bin" : it->second;
}

// Keeps letters and digits of any script plus "-", "." and "_", and turns each run of other
// characters into one "-": "my report (1).pdf" becomes "my-report-1-.pdf". Slashes are replaced
// too, so the result is a single path component.
std::string SanitizeClipboardAttachmentName(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves `i` past one character, or past malformed bytes with a negative `c`, which then become
    // a dash.
    U8_NEXT(text.data(), i, n, c);
    if (LetterOrDigit(c) || c == '-' || c == '.' || c == '_') {
      out.append(text.data() + start, static_cast<size_t>(i - start));
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Trimming dots and dashes at both ends rules out "..", hidden names and names that look like
  // options. A name made of nothing else becomes empty, and the caller must supply one.
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

std::string TrimClipboardAttachmentName(std::string_view name, size_t limit) {
  if (CountCodePoints(name) <= limit) return std::string(name);
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const size_t ext_chars = CountCodePoints(ext);
  // Shortens the stem to save the extension: with limit 8, "abcdefgh.txt" has 4 characters for
  // ".txt" and 4 left over, giving "abcd.txt". If the extension alone fills the limit, the name is
  // simply cut.
  if (limit > ext_chars) {
    return std::string(FirstCodePoints(stem, limit - ext_chars)) + std::string(ext);
  }
  return std::string(FirstCodePoints(name, limit));
}

std::string ClipboardAttachmentName(std::string_view name, std::string_view media_type) {
  std::string path(TrimSpace(name));
  // Lets BaseName strip Windows-style folders as well: "C:\img\a.png" becomes "a.png".
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string out = SanitizeClipboardAttachmentName(BaseName(path));
  // An empty name arrives here as "." and is sanitised to nothing, so an unnamed PNG becomes
  // "clipboard.png". A name without a dot gains the extension: "shot" becomes "shot.png".
  if (out.empty()) {
    out = "clipboard" + ClipboardAttachmentExtension(media_type);
  } else if (out.find('.') == std::string::npos) {
    out += ClipboardAttachmentExtension(media_type);
  }
  // Comes last so that an added extension counts towards the limit.
  return TrimClipboardAttachmentName(out, kClipboardNameChars);
}

base::Result<std::string> ClipboardAttachmentDir() {
  // Tried in order: runtime folder, cache folder, then ".cache" under the home folder. A value
  // that does not start with "/" is passed over, since a relative one would depend on the current
  // folder.
  if (auto runtime = base::GetEnvTrimmed("XDG_RUNTIME_DIR"); runtime && runtime->front() == '/') {
    return (fs::path(*runtime) / kClipboardAttachmentFolder).string();
  }
  if (auto cache = base::GetEnvTrimmed("XDG_CACHE_HOME"); cache && cache->front() == '/') {
    return (fs::path(*cache) / kClipboardAttachmentFolder).string();
  }
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  return (fs::path(*home) / ".cache" / kClipboardAttachmentFolder).string();
}

void CleanupExpiredClipboardAttachments(const std::string& folder,
                                        std::chrono::system_clock::time_point cutoff) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not exist or cannot be read has nothing to clean.
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // The prefix SaveClipboardAttachmentToDir gives its files; anything else in the folder is left
    // alone.
    if (!name.starts_with("clipboard-")) continue;
    struct stat st {};
    // lstat: a link planted in the folder is neither followed nor counted as a file of ours.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Strictly older, so a file modified exactly at the cutoff stays. A failed removal is ignored,
    // and the next save tries again.
    if (modified < cutoff) ::unlink(entry.path().c_str());
  }
}

base::Result<std::string> SaveClipboardAttachmentToDir(const std::string& folder,
                                                       std::string_view name,
                                                       std::string_view media_type,
                                                       std::string_view content,
                                                       std::chrono::system_clock::time_point now) {
  // Size checks come before any work on disk, so a refused paste neither creates the folder nor
  // triggers the clean-up.
  if (content.empty()) return base::Fail("agentsvc: clipboard attachment is empty");
  if (static_cast<int64_t>(content.size()) > kMaxClipboardAttachmentBytes) {
    return base::Fail("agentsvc: clipboard attachment exceeds " +
                      std::to_string(kMaxClipboardAttachmentBytes) + " bytes");
  }
  auto dir = OpenPrivateDir(folder);
  if (!dir) {
    return base::Fail(base::Error::Wrap("agentsvc: ensure clipboard attachment dir", dir.error()));
  }
  CleanupExpiredClipboardAttachments(folder, now - kClipboardAttachmentMaxAge);

  // Pasting "shot.png" at 1700000000 s gives "clipboard-1700000000000-", a fresh id and
  // "-shot.png". The id keeps two pastes in the same millisecond apart.
  const std::string file = "clipboard-" + std::to_string(UnixMillis(now)) + "-" + base::NewID() +
                           "-" + ClipboardAttachmentName(name, media_type);
  // Opened relative to the checked folder's descriptor, so replacing the folder at that path has
  // no effect here. O_EXCL makes an existing name, even a link, an error instead of writing
  // through it, and 0600 keeps the file to its owner.
  const int fd =
      ::openat(*dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    ::close(*dir);
    return base::Fail("agentsvc: create clipboard attachment: " + Errno(err));
  }
  // Shared ending for a failed step: removes the partial file and closes the folder. The caller
  // deals with the file's own descriptor first and passes errno as a value, because the calls here
  // may change it.
  auto discard = [&](const char* step, int err) {
    ::unlinkat(*dir, file.c_str(), 0);
    ::close(*dir);
    return base::Fail(std::string("agentsvc: ") + step + " clipboard attachment: " + Errno(err));
  };
  // write may accept only part of the data, so it continues from the bytes already written.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return discard("write", err);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so a failure here also discards the file.
  if (::close(fd) != 0) return discard("close", errno);
  ::close(*dir);
  // The descriptor-relative name is turned back into a full path, because the interface attaches
  // the file by path.
  return CleanAbsolute((fs::path(folder) / file).string());
}

base::Result<std::string> Service::SaveClipboardAttachment(const std::string& name,
                                                           const std::string& media_type,
                                                           const std::string& data) {
  // Decoding comes first, so malformed data fails before a folder is chosen.
  auto content = base::Base64Decode(TrimSpace(data));
  if (!content) return base::Fail("agentsvc: decode clipboard attachment: illegal base64 data");
  auto folder = ClipboardAttachmentDir();
  if (!folder) {
    return base::Fail(
        base::Error::Wrap("agentsvc: ensure clipboard attachment dir", folder.error()));
  }
  return SaveClipboardAttachmentToDir(*folder, name, media_type, *content,
                                      std::chrono::system_clock::now());
}

// ---- the agent's browser window ----

base::Result<std::string> ValidateExternalURL(std::string_view address) {
  auto url = browser::ValidateBrowserURL(address);
  if (!url) return base::Fail(base::Error::Wrap("agentsvc", url.error()));
  // Returns the address as the validator gives it back; callers should go on with this one, not
  // with their input.
  return url;
}

std::string Service::BrowserCurrentURL() { return browser::BrowserCurrentURL(); }

base::Status Service::BrowserOpenExternal(const std::string& address) {
  auto url = ValidateExternalURL(address);
  if (!url) return base::Fail(url.error());
  // Opens the validated address. The background context carries no cancellation or deadline from
  // the caller.
  if (auto st = auth::OpenBrowserWithContext(base::Context::Background(), *url); !st) {
    return base::Fail(base::Error::Wrap("agentsvc: open system browser failed", st.error()));
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc

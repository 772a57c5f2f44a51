#pragma once

// Removes secrets from text that the local tools read before it leaves the tool layer (to the
// service, into events, into the local history): values of secret-bearing keys in
// configuration-like text, private-key blocks, and credentials in the formats their issuers
// publish (cloud, source hosting, CI, chat, payment and package-registry tokens, JWTs, URLs and
// connection strings with a password, Authorization headers). Also tells which file paths count
// as sensitive as a whole. Pure functions over tables built once; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenwyr::redact {

inline constexpr std::string_view kRedacted = "***REDACTED***";
inline constexpr std::string_view kPrivateKeyRedacted = "[PRIVATE KEY BLOCK REDACTED]";
inline constexpr std::string_view kSensitiveFileRedacted = "[SENSITIVE FILE CONTENT REDACTED]";
inline constexpr std::string_view kSensitivePathRedacted = "[SENSITIVE FILE PATH REDACTED]";
inline constexpr std::string_view kSensitiveFileCode = "SENSITIVE_FILE";

// The text with every secret it recognises masked; text without secrets comes back byte for byte.
// Never fails. One screening pass over the text finds the lines that need work; the others are
// copied as they are.
std::string SanitizeContent(std::string_view text);

// The same operation, for callers outside the tool layer (events, history, ledger summaries).
std::string SanitizeTextForDisplay(std::string_view text);

// SanitizeContent for text that arrives one line at a time (a terminal's output): what earlier
// lines tell is kept, so the lines between a private key's markers, the private lines of a PuTTY
// key, the password of a .netrc entry written over lines and the encoded values of a Kubernetes
// Secret's data block are masked too, and so is a long line of bare key material. One masker per
// stream; not safe for concurrent use.
class LineMasker {
 public:
  std::string Mask(std::string_view line);
  // Takes in what a line tells without masking it: for a reader that shows only some lines (the
  // hits of a search) but sees every one.
  void Observe(std::string_view line);
  // Whether an earlier line opened a block (a private key, a PuTTY key's private lines, a .netrc
  // entry, a Secret's data) that the next lines may continue; a text without "-----BEGIN",
  // "Private-Lines:", "machine", "data:" or "stringData:" opens none.
  bool InBlock() const {
    return state_ != State::kNone || putty_lines_ > 0 || putty_width_ > 0 || !netrc_.empty();
  }

 private:
  std::string Step(std::string_view line, bool mask);
  // Follows the .netrc entries through the line (without its line end); when it holds a
  // password, of an entry begun here or on an earlier line, `out` is the line with it masked.
  bool NetrcStep(std::string_view body, std::string& out);
  enum class State { kNone, kPrivateKey, kData };
  State state_ = State::kNone;
  size_t data_indent_ = 0;
  size_t putty_lines_ = 0;  // private lines of a PuTTY key still to come
  // After them, the width of their lines: further key material as wide is the key's too.
  size_t putty_width_ = 0;
  // The .netrc entries still open: what their next word is, and where their "machine" stood.
  struct NetrcEntry {
    enum class Next { kHost, kKeyword, kValue, kPassword } next;
    uint64_t begin;
  };
  std::vector<NetrcEntry> netrc_;
  uint64_t offset_ = 0;  // where the next line starts in the stream
};

// Whether the key rules mask `value` when it stands under `key`: always for a strong name
// (password, secret, api key, private key, access token, ...) unless the value is empty or a
// literal such as null; for a name that only holds "token", "_key" or "key_" when the value looks
// like a secret rather than a reference, a number, code or a path.
bool IsSecretValue(std::string_view key, std::string_view value);

// True for a secret-bearing key name such as "password", "api_key", "DB-PASSWORD",
// "\"client_secret\"" (quotes trimmed, case ignored, "-" and "." read as "_"), also names that
// only hold a loose fragment ("max_tokens", "monkey_patch"); SanitizeContent then lets the value
// decide.
bool IsSensitiveKeyName(std::string_view name);

// True when a file's whole content counts as sensitive: a path segment ".ssh" or one containing
// "credential", "secret" or "token"; a file name such as ".env", "*.pem", "id_rsa*",
// "config.json", "known_hosts", ".pgpass", ".netrc"; the client's own backups (".fenwyr.bak") of
// such a file and its temporary files (".fenwyr-write-*", ".fenwyr-restore-*"). Letter case is
// ignored. The words alone (credential, secret, token, in a folder's name or the file's) do not
// make a file of program text sensitive (tokens.h, src/tokenizer/lexer.go): code is named after
// what it deals with, and its lines are masked as any text's are.
bool IsSensitivePath(std::string_view path);

// Steps of IsSensitivePath: "\" read as "/", then lower-cased; one segment's test.
std::string NormalizeSensitivePath(std::string_view path);
bool IsSensitivePathSegment(std::string_view segment);

// The fields of a file-reading tool's result that redaction decides; the dispatcher's ToolResult
// takes them as they are.
struct SanitizedResult {
  bool ok = false;
  std::string output;
  std::string error_code;
  bool truncated = false;
};

// The output masked by SanitizeContent; for a sensitive path the output is replaced whole by
// kSensitiveFileRedacted with code "SENSITIVE_FILE" and truncated set (ok kept as given).
SanitizedResult SanitizeResult(bool ok, std::string_view output, std::string_view error_code,
                               bool truncated, std::string_view path);

// Where a text read piece by piece (from a line start) may be cut: the longest prefix ending at a
// line end that SanitizeContent masks, on its own, exactly as it would inside the whole text
// whatever follows `text`. 0 when no such prefix exists yet (a line, or a private-key block,
// that may run on): the caller reads more. All of `text` when nothing follows it. A document that
// holds a data key or names a Secret (which makes its data a Kubernetes Secret's) is kept whole up
// to 1 MiB, the most a cluster stores in one object; a longer one may be cut.
// `joins_lines`, when given, tells whether the prefix holds the start of a block that redaction
// may turn into one line (a private key, PuTTY private lines, a Secret's JSON data); without one
// its lines stay as many.
size_t SegmentEnd(std::string_view text, bool more_follows, bool* joins_lines = nullptr);

}  // namespace fenwyr::redact

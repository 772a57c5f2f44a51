#pragma once

// Files the user attaches to a prompt, a resume or a steering message, and pasted clipboard
// content saved as such a file first.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fenwyr::storage {
class Holder;
}  // namespace fenwyr::storage

namespace fenwyr::agentsvc {

namespace transport {
class DiagnosisStream;
class Transport;
}  // namespace transport

inline constexpr size_t kMaxInputAttachments = 8;
inline constexpr int64_t kMaxAttachmentBytes = int64_t{10} * 1024 * 1024;
inline constexpr int64_t kMaxClipboardAttachmentBytes = int64_t{10} * 1024 * 1024;
inline constexpr size_t kAttachmentPreviewChars = 4000;
inline constexpr size_t kClipboardNameChars = 120;
inline constexpr std::chrono::hours kClipboardAttachmentMaxAge{24};
inline constexpr char kClipboardAttachmentFolder[] = "fenwyr-attachments";

// An attachment's message and the bytes still to be sent as data chunks (empty when they went
// inline).
struct PreparedAttachment {
  v1::UserInputAttachment message;
  std::string payload;
};

// A session's attachments: each path becomes a message with a preview and either inline bytes or
// a data reference whose bytes SendChunks sends. Holds nothing between calls and takes no lock of
// its own: the store (to know the client's own database) and the record's transport (transfer
// settings, data chunks) are given, and must outlive it.
class AttachmentPreparer {
 public:
  AttachmentPreparer(storage::Holder* holder, transport::Transport& transport)
      : holder_(holder), transport_(transport) {}

  // At most 8 files of at most 10 MiB.
  base::Result<std::vector<PreparedAttachment>> Prepare(const base::Context& ctx,
                                                        const std::vector<std::string>& paths,
                                                        const std::string& project_root);
  base::Result<PreparedAttachment> PrepareOne(const std::string& path,
                                              const std::string& project_root);
  base::Status SendChunks(const base::Context& ctx, transport::DiagnosisStream& stream,
                          const std::vector<PreparedAttachment>& prepared, bool acknowledged);

 private:
  // Why the file at `real` (every link resolved) must never be attached: the client's own data,
  // credentials or database; empty when it may be.
  std::string OwnFileRefusal(const std::string& real);

  storage::Holder* holder_;
  transport::Transport& transport_;
};

// The non-blank paths, trimmed, first appearance kept. Two paths are the same when their cleaned
// absolute forms are equal as Linux compares them: byte for byte, letter case included.
std::vector<std::string> UniqueAttachmentPaths(const std::vector<std::string>& paths);
// The registered type of the path's extension, else the content sniffed as browsers do.
std::string DetectAttachmentMediaType(std::string_view path, std::string_view content);
// The media type browsers' content sniffing gives the first 512 bytes of `content`.
std::string SniffContentType(std::string_view content);
// "image", "text" or "binary".
std::string ClassifyAttachmentKind(std::string_view media_type, std::string_view content);
// The path relative to the project root when it lies inside it, else its base name.
std::string RelativeAttachmentHint(std::string_view path, std::string_view project_root);
// Names that usually hold secrets: .env files, credentials, keys and certificates.
bool LooksSensitiveAttachmentName(std::string_view path);

// Pasted clipboard files. The folder is private to the user: "fenwyr-attachments" in
// $XDG_RUNTIME_DIR, else in the user's cache folder; never in the shared temporary directory.
base::Result<std::string> ClipboardAttachmentDir();
// Writes `content` to a new owner-only file in `folder` (made owner-only when missing; refused
// when it is a symbolic link or not the user's own) after removing the clipboard files that were
// last changed before now minus a day.
base::Result<std::string> SaveClipboardAttachmentToDir(const std::string& folder,
                                                       std::string_view name,
                                                       std::string_view media_type,
                                                       std::string_view content,
                                                       std::chrono::system_clock::time_point now);
// Removes the regular files named "clipboard-..." last changed before `cutoff`. Never fails.
void CleanupExpiredClipboardAttachments(const std::string& folder,
                                        std::chrono::system_clock::time_point cutoff);
std::string ClipboardAttachmentName(std::string_view name, std::string_view media_type);
std::string SanitizeClipboardAttachmentName(std::string_view text);
std::string ClipboardAttachmentExtension(std::string_view media_type);
std::string TrimClipboardAttachmentName(std::string_view name, size_t limit);

// Checks an address for the user's browser: http or https with a host. Returns it trimmed.
base::Result<std::string> ValidateExternalURL(std::string_view address);

}  // namespace fenwyr::agentsvc

// Stand-ins until input attachments land: a session starts without files, and one that names
// files is refused rather than started without them.

#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/pending_asks.h"

namespace fenwyr::agentsvc {

base::Result<std::vector<PreparedInputAttachment>> Service::PrepareInputAttachments(
    const base::Context&, const std::vector<std::string>& paths, const std::string&) {
  for (const auto& p : paths) {
    if (!base::TrimSpace(p).empty()) {
      return base::Fail("agentsvc: input attachments are not available in this build");
    }
  }
  return std::vector<PreparedInputAttachment>{};
}

base::Status Service::SendAttachmentChunks(const base::Context&, DiagnosisStream&,
                                           const std::vector<PreparedInputAttachment>& prepared,
                                           bool) {
  if (!prepared.empty()) {
    return base::Fail("agentsvc: input attachments are not available in this build");
  }
  return base::Ok();
}

}  // namespace fenwyr::agentsvc

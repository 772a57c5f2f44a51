#pragma once

// The record as the checkpoint code (snapshots/) sees it. The snapshots package owns what a
// session run does with its checkpoints; the record keeps only their state, read and written
// under its mu_, which this link never holds while the snapshot code scans, archives or emits.
// Made on the stack where a run opens, protects or drops its checkpoints.

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/snapshots/snapshots.h"

namespace fenwyr::agentsvc {

class Service::CheckpointHost final : public snapshots::SessionHost {
 public:
  explicit CheckpointHost(Service* svc) : svc_(svc) {}

  snapshots::CheckpointState Checkpoints() override;
  void SetCheckpoints(snapshots::CheckpointState state) override;
  void AppendToChain(const std::string& id) override;
  snapshots::SessionIDs CurrentSessionIDs() override;
  void Emit(std::string_view name, const base::Json& data) override;
  int RetentionDays(const std::string& root) override;
  void KnowHistory(const std::string& root, checkpoint::SnapshotManager& mgr) override;

 private:
  Service* svc_;
};

}  // namespace fenwyr::agentsvc

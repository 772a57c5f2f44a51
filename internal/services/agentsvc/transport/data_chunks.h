#pragma once

// Data transfers on the session stream: payloads cut into numbered, digested chunks under a data
// id, both ways, each whole transfer answered by one acknowledgement.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/error.h"

namespace fenwyr::agentsvc::transport {

inline constexpr size_t kMaxDataIDBytes = 256;
inline constexpr int32_t kMaxDataChunks = 4'096;
inline constexpr int64_t kMaxChunkPayloadBytes = 4'194'304;
inline constexpr int64_t kMaxOutboundTransferBytes = 67'108'864;
inline constexpr int64_t kMaxInboundSessionBytes = 134'217'728;
inline constexpr size_t kMaxInboundTransfers = 64;
inline constexpr size_t kMaxInboundCompleted = 64;
inline constexpr size_t kMaxInboundRefusals = 64;
inline constexpr size_t kMaxOutboundPending = 64;

// A service transfer being assembled. Guarded by the transport's mutex.
class InboundDataBuffer {
 public:
  int32_t total = 0;
  int64_t size_bytes = 0;
  std::map<int32_t, std::string> chunks;
};

// A finished transfer handed to its consumer, or why there is none.
struct InboundData {
  std::optional<std::string> bytes;
  std::string reason;  // empty when bytes are present
};

// Lower-case hexadecimal SHA-256.
std::string SHA256Hex(std::string_view data);
// Empty expected digest (after trimming) passes; otherwise compared ignoring case.
base::Status VerifyDataSHA256(std::string_view data, std::string_view expected);
// A data-id part from a call or attachment id: [A-Za-z0-9_-] kept, every other character one "-".
std::string SanitizeDataID(std::string_view text);

// The outgoing chunk size: the default for 0 or less, at most the largest chunk.
int64_t ClampOutboundChunkSize(int64_t size);
// Refuses an id that is blank or too long and a payload above the outgoing limit.
base::Status CheckOutboundTransfer(std::string_view data_id, size_t payload_bytes);
// Chunk `index` of `total` over `slice`, with its digest; the last one is final.
void FillDataChunk(v1::DataChunk* chunk, std::string_view data_id, int32_t index, int32_t total,
                   std::string_view slice);
// The number of chunks of `payload_bytes` cut at `chunk_size` (already clamped), or the refusal.
base::Result<int32_t> OutboundChunkCount(size_t payload_bytes, int64_t chunk_size);

}  // namespace fenwyr::agentsvc::transport

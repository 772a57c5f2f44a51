// Data chunks on the session stream: assembling the service's transfers with every check,
// acknowledging them, handing them to their consumer once, and sending the client's own.

#include "internal/services/agentsvc/transport/data_chunks.h"

#include <algorithm>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/transport/capabilities.h"
#include "internal/services/agentsvc/transport/data_ack.h"
#include "internal/services/agentsvc/transport/log.h"
#include "internal/services/agentsvc/transport/transport.h"
#include "internal/utils/logx/logx.h"
#include "shared/crypto/crypto.h"

namespace fenwyr::agentsvc::transport {
namespace {

using base::TrimSpace;

// Moves payloads over the session stream as numbered chunks, each with its SHA-256 digest, in both
// directions. An incoming chunk passes from AcceptServerDataChunk through the checks of
// HandleServerDataChunk into a buffer for its data id; the last missing chunk turns that buffer
// into a completed payload, which TakeInboundData hands out once. Outgoing payloads are checked,
// cut and marked pending, then sent with or without waiting for the acknowledgement that
// HandleServerDataAckFrame receives. Buffers, results, byte counters and pending ids share mu_,
// which is released before a frame is sent.
bool IsDataIDChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Length of the UTF-8 sequence starting `s`, or 1 for a byte that starts none.
size_t SequenceLength(std::string_view s) {
  // The lead byte gives the length: 0xC3 announces two bytes, 0xE2 three and 0xF0 four. A sequence
  // cut off by the end of the text, or one that fails validation, counts as one byte, so the
  // caller moves forward on broken input too. The text must not be empty.
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (n == 1 || n > s.size()) return 1;
  return base::IsValidUTF8(s.substr(0, n)) ? n : 1;
}

v1::ClientFrame AckFrame(const std::string& data_id, bool ok, std::string_view code,
                         std::string_view message) {
  // The code and message are dropped when ok is true, so a positive acknowledgement carries only
  // the data id and the flag.
  v1::ClientFrame frame;
  auto* ack = frame.mutable_data_ack();
  ack->set_data_id(data_id);
  ack->set_ok(ok);
  if (!ok) {
    ack->set_error_code(std::string(code));
    ack->set_message(std::string(message));
  }
  return frame;
}

}  // namespace

std::string SHA256Hex(std::string_view data) { return crypto::SHA256Hex(data); }

base::Status VerifyDataSHA256(std::string_view data, std::string_view expected) {
  const std::string_view want = TrimSpace(expected);
  if (want.empty() || base::EqualFoldASCII(want, SHA256Hex(data))) return base::Ok();
  return base::Fail("sha256 mismatch");
}

// Works by character rather than by byte, so "call é1" becomes "call--1": one dash for the space
// and one for the two bytes of "é". Blank text gives "call", which keeps the part from being
// empty.
std::string SanitizeDataID(std::string_view text) {
  if (TrimSpace(text).empty()) return "call";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsDataIDChar(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('-');
      // Stepping a single byte here would add another dash for each continuation byte of the same
      // character.
      i += SequenceLength(text.substr(i));
    }
  }
  return out;
}

// An oversized request is lowered rather than refused: 10,000,000 becomes 4,194,304, while 1,000
// stays as it is.
int64_t ClampOutboundChunkSize(int64_t size) {
  if (size <= 0) return kDefaultDataChunkSizeBytes;
  return std::min(size, kMaxChunkPayloadBytes);
}

base::Status CheckOutboundTransfer(std::string_view data_id, size_t payload_bytes) {
  // The length is measured in bytes on the untrimmed id, so 256 passes and 257 fails. The payload
  // limit below is inclusive too: exactly 67,108,864 bytes are accepted.
  if (TrimSpace(data_id).empty() || data_id.size() > kMaxDataIDBytes) {
    return base::Fail("invalid data_id");
  }
  if (payload_bytes > static_cast<size_t>(kMaxOutboundTransferBytes)) {
    return base::Fail("data transfer exceeds the maximum size");
  }
  return base::Ok();
}

void FillDataChunk(v1::DataChunk* chunk, std::string_view data_id, int32_t index, int32_t total,
                   std::string_view slice) {
  chunk->set_data_id(std::string(data_id));
  chunk->set_index(index);
  chunk->set_total(total);
  chunk->set_payload(std::string(slice));
  chunk->set_sha256(SHA256Hex(slice));
  // The same rule that HandleServerDataChunk demands of incoming chunks: with a total of 3, only
  // index 2 is final.
  chunk->set_final(index == total - 1);
}

base::Result<int32_t> OutboundChunkCount(size_t payload_bytes, int64_t chunk_size) {
  const size_t size = static_cast<size_t>(chunk_size);
  // Division rounded up: 10 bytes cut at 4 give (10 + 3) / 4 = 3 chunks. The chunk size must be
  // above zero. An empty payload counts 0 and is refused, and 67,108,864 bytes fit at 16,384
  // (exactly 4,096 chunks) but not at 16,383 (4,097).
  const size_t count = (payload_bytes + size - 1) / size;
  if (count < 1 || count > static_cast<size_t>(kMaxDataChunks)) {
    return base::Fail("data transfer requires too many chunks");
  }
  return static_cast<int32_t>(count);
}

// The event goes out before any check, so listeners also see chunks that are then refused. It
// carries the payload's size, not its bytes.
base::Status Transport::AcceptServerDataChunk(DiagnosisStream& stream, const v1::DataChunk& c) {
  host_->Emit("diag:data_chunk", base::Json{{"data_id", c.data_id()},
                                            {"sha256", c.sha256()},
                                            {"index", c.index()},
                                            {"total", c.total()},
                                            {"payload_bytes", c.payload().size()},
                                            {"final", c.final()}});
  return HandleServerDataChunk(stream, &c);
}

// The status returned is that of sending the answer: a refused chunk still gives success when its
// refusal was sent. A chunk with a blank id is dropped without an answer, since there is no id to
// answer under.
base::Status Transport::HandleServerDataChunk(DiagnosisStream& stream, const v1::DataChunk* chunk) {
  if (chunk == nullptr || TrimSpace(chunk->data_id()).empty()) return base::Ok();
  const std::string& id = chunk->data_id();
  // RejectServerData takes mu_ itself, so each use inside the locked block below must unlock
  // first.
  auto reject = [&](std::string_view code, std::string_view message) {
    return RejectServerData(stream, id, code, message);
  };
  if (id.size() > kMaxDataIDBytes) return reject("INVALID_DATA_ID", "data_id is too long");
  if (chunk->total() < 1 || chunk->total() > kMaxDataChunks) {
    return reject("INVALID_TOTAL", "data chunk total is out of range");
  }
  if (chunk->index() < 0 || chunk->index() >= chunk->total()) {
    return reject("INVALID_INDEX", "data chunk index is out of range");
  }
  if (chunk->final() != (chunk->index() == chunk->total() - 1)) {
    return reject("INVALID_FINAL", "data chunk final flag is inconsistent");
  }
  if (chunk->payload().empty()) return reject("EMPTY_CHUNK", "data chunk payload is empty");
  if (static_cast<int64_t>(chunk->payload().size()) > kMaxChunkPayloadBytes) {
    return reject("CHUNK_TOO_LARGE", "data chunk exceeds the maximum size");
  }
  if (!VerifyDataSHA256(chunk->payload(), chunk->sha256())) {
    return reject("SHA256_MISMATCH", "data chunk checksum mismatch");
  }

  // Copied before the lock is taken, so that storing the chunk under the lock is a move and not a
  // copy of up to 4,194,304 bytes.
  std::string payload = chunk->payload();
  int64_t limit = CurrentRuntimeConfig().data_artifact_max_bytes;
  // A configured limit can only lower the built-in maximum; zero, a negative value or a larger one
  // falls back to it.
  if (limit < 1 || limit > kMaxDataTransferBytes) limit = kMaxDataTransferBytes;
  const auto size = static_cast<int64_t>(payload.size());

  bool completed = false;
  {
    base::MutexLock lock(mu_);
    // A chunk sent again for a transfer that is complete but not yet taken repeats the positive
    // acknowledgement and leaves the stored payload alone.
    if (inbound_completed_data_.count(id) != 0) {
      lock.Unlock();
      return SendFrame(stream, AckFrame(id, true, "", ""));
    }
    // Later chunks of a refused transfer get this general code, while the first reason stays
    // stored for TakeInboundData.
    if (inbound_failed_data_.count(id) != 0) {
      lock.Unlock();
      return SendFrame(
          stream, AckFrame(id, false, "TRANSFER_REJECTED", "data transfer was already rejected"));
    }
    auto it = inbound_data_buffers_.find(id);
    if (it == inbound_data_buffers_.end()) {
      // Only an id without a buffer meets this limit, so transfers already under way can go on
      // when 64 are open.
      if (inbound_data_buffers_.size() >= kMaxInboundTransfers) {
        lock.Unlock();
        return reject("TOO_MANY_TRANSFERS", "too many active data transfers");
      }
      auto buffer = std::make_shared<InboundDataBuffer>();
      // Whichever chunk arrives first fixes the total; a later chunk with another total ends the
      // whole transfer.
      buffer->total = chunk->total();
      it = inbound_data_buffers_.emplace(id, std::move(buffer)).first;
    }
    InboundDataBuffer& buffer = *it->second;
    if (buffer.total != chunk->total()) {
      lock.Unlock();
      return reject("TOTAL_MISMATCH", "data chunk total changed during transfer");
    }
    // Chunks may arrive in any order and more than once. An identical repeat changes no counter
    // and goes on to the completeness test; a differing one ends the transfer.
    auto stored = buffer.chunks.find(chunk->index());
    if (stored != buffer.chunks.end()) {
      if (stored->second != payload) {
        lock.Unlock();
        return reject("CHUNK_CONFLICT", "duplicate data chunk payload differs");
      }
    } else {
      // With a limit of 10,000,000 and 9,000,000 bytes stored, a chunk of 2,000,000 refuses the
      // transfer, and RejectServerData then drops what was stored.
      if (buffer.size_bytes + size > limit) {
        lock.Unlock();
        return reject("TRANSFER_TOO_LARGE", "data transfer exceeds the maximum size");
      }
      // Finished payloads that nobody has taken count as well: 120,000,000 finished, 12,000,000
      // buffered and a chunk of 4,194,304 make 136,194,304, above the session's 134,217,728.
      if (inbound_buffered_bytes_ + inbound_completed_bytes_ + size > kMaxInboundSessionBytes) {
        lock.Unlock();
        return reject("BUFFER_LIMIT", "session data buffer limit exceeded");
      }
      buffer.chunks.emplace(chunk->index(), std::move(payload));
      buffer.size_bytes += size;
      inbound_buffered_bytes_ += size;
    }
    // Counting is enough to know that nothing is missing: the indexes are distinct map keys, each
    // checked to lie between 0 and total - 1.
    if (static_cast<int32_t>(buffer.chunks.size()) == buffer.total) {
      if (inbound_completed_data_.size() >= kMaxInboundCompleted) {
        lock.Unlock();
        return reject("TOO_MANY_COMPLETED",
                      "too many completed data transfers are waiting for consumers");
      }
      std::string joined;
      joined.reserve(static_cast<size_t>(buffer.size_bytes));
      // The map iterates by ascending index, so the pieces join in order however they arrived.
      for (auto& [index, bytes] : buffer.chunks) joined += bytes;
      // The bytes move from one counter to the other, leaving the session sum unchanged. The
      // buffer is erased last because the reference to it is still read here.
      inbound_buffered_bytes_ -= buffer.size_bytes;
      inbound_completed_bytes_ += buffer.size_bytes;
      inbound_completed_data_[id] = std::move(joined);
      inbound_data_buffers_.erase(it);
      completed = true;
    }
  }
  // Single chunks get no positive answer; only the one that completes the transfer is
  // acknowledged.
  if (!completed) return base::Ok();
  return SendFrame(stream, AckFrame(id, true, "", ""));
}

// Drops what was collected for the id, gives its bytes back to the session budget, records the
// code and then sends the refusal outside the lock.
base::Status Transport::RejectServerData(DiagnosisStream& stream, const std::string& data_id,
                                         std::string_view code, std::string_view message) {
  {
    base::MutexLock lock(mu_);
    auto it = inbound_data_buffers_.find(data_id);
    if (it != inbound_data_buffers_.end()) {
      inbound_buffered_bytes_ -= it->second->size_bytes;
      inbound_data_buffers_.erase(it);
    }
    // The table holds at most 64 refusals. Beyond that a new id is still answered but not
    // remembered, whereas an id already listed may have its code replaced because the table does
    // not grow.
    if (data_id.size() <= kMaxDataIDBytes && (inbound_failed_data_.size() < kMaxInboundRefusals ||
                                              inbound_failed_data_.count(data_id) != 0)) {
      inbound_failed_data_[data_id] = std::string(code);
    }
  }
  return SendFrame(stream, AckFrame(data_id, false, code, message));
}

InboundData Transport::TakeInboundData(const std::string& data_id) {
  base::MutexLock lock(mu_);
  // Reading consumes the entry, so a second call for the same id finds nothing and reports
  // DATA_NOT_RECEIVED. A recorded refusal wins over a completed payload.
  if (auto failed = inbound_failed_data_.find(data_id); failed != inbound_failed_data_.end()) {
    InboundData out{std::nullopt, std::move(failed->second)};
    inbound_failed_data_.erase(failed);
    return out;
  }
  if (auto done = inbound_completed_data_.find(data_id); done != inbound_completed_data_.end()) {
    // The size must be read before the string is moved out on the next line, or the counter would
    // no longer match the stored payloads.
    inbound_completed_bytes_ -= static_cast<int64_t>(done->second.size());
    InboundData out{std::move(done->second), ""};
    inbound_completed_data_.erase(done);
    return out;
  }
  return {std::nullopt, "DATA_NOT_RECEIVED"};
}

void Transport::ResetDataTransferState() {
  // The maps and both counters are cleared under one lock, because each counter must equal the
  // bytes its map holds.
  base::MutexLock lock(mu_);
  inbound_data_buffers_.clear();
  inbound_completed_data_.clear();
  inbound_failed_data_.clear();
  outbound_data_pending_.clear();
  inbound_buffered_bytes_ = 0;
  inbound_completed_bytes_ = 0;
}

// One id can be pending only once, which keeps two uploads from running under the same id. Every
// success must be matched by ClearOutboundDataPending, or one of the 64 places stays taken.
base::Status Transport::MarkOutboundDataPending(const std::string& data_id) {
  if (TrimSpace(data_id).empty()) return base::Fail("data_id is empty");
  base::MutexLock lock(mu_);
  if (outbound_data_pending_.count(data_id) != 0) {
    return base::Fail("data transfer " + data_id + " is already pending");
  }
  if (outbound_data_pending_.size() >= kMaxOutboundPending) {
    return base::Fail("too many pending outbound data transfers");
  }
  outbound_data_pending_.insert(data_id);
  return base::Ok();
}

bool Transport::ClearOutboundDataPending(const std::string& data_id) {
  base::MutexLock lock(mu_);
  return outbound_data_pending_.erase(data_id) != 0;
}

std::vector<std::string> Transport::PendingOutboundDataIDs() {
  base::MutexLock lock(mu_);
  // A std::set of strings is already in ascending byte order.
  return {outbound_data_pending_.begin(), outbound_data_pending_.end()};
}

// Success means that the chunks were sent, not that they arrived. The id then stays pending until
// HandleServerDataAckFrame or a reset clears it; a cancelled or failed send clears it at once, so
// the id can be used again.
base::Status Transport::SendDataChunksContextNoAck(const base::Context& ctx,
                                                   DiagnosisStream* stream,
                                                   const std::string& data_id, int64_t chunk_size,
                                                   std::string_view payload) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (payload.empty() || stream == nullptr) return base::Ok();
  if (auto st = CheckOutboundTransfer(data_id, payload.size()); !st) return st;
  const int64_t size = ClampOutboundChunkSize(chunk_size);
  auto total = OutboundChunkCount(payload.size(), size);
  if (!total) return base::Fail(total.error());
  if (auto st = MarkOutboundDataPending(data_id); !st) return st;
  for (int32_t i = 0; i < *total; ++i) {
    if (ctx.Done()) {
      ClearOutboundDataPending(data_id);
      return base::Fail(ctx.Err());
    }
    // The last slice is simply shorter: 10 bytes cut at 4 give offsets 0, 4 and 8 with lengths 4,
    // 4 and 2.
    const std::string_view slice = payload.substr(
        static_cast<size_t>(i) * static_cast<size_t>(size), static_cast<size_t>(size));
    v1::ClientFrame frame;
    FillDataChunk(frame.mutable_data_chunk(), data_id, i, *total, slice);
    if (auto st = SendFrame(*stream, frame); !st) {
      ClearOutboundDataPending(data_id);
      return st;
    }
  }
  return base::Ok();
}

void Transport::SendClientErrorReport(DiagnosisStream* stream, const std::string& code,
                                      const std::string& message, const std::string& last_call_id) {
  if (stream == nullptr) return;
  v1::ClientFrame frame;
  auto* report = frame.mutable_client_error_report();
  report->set_code(code);
  report->set_message(message);
  report->set_last_call_id(last_call_id);
  // Lists the uploads that are still unanswered at the time of the report.
  for (auto& id : PendingOutboundDataIDs()) report->add_pending_data_ids(std::move(id));
  if (auto st = SendFrame(*stream, frame); !st) {
    Log().Warn("send client error report failed", {{"code", code}, logx::Err(st.error())});
  }
}

void Transport::HandleServerDataAckFrame(const v1::DataAck& ack, bool deliver) {
  bool matched = false;
  if (deliver) {
    std::shared_ptr<DataAckManager> manager;
    {
      // The pointer is copied so that the manager, which has a lock of its own, is called without
      // holding mu_.
      base::MutexLock lock(mu_);
      manager = data_ack_manager_;
    }
    if (manager != nullptr) {
      // An id unknown to the manager is not logged, because uploads sent by
      // SendDataChunksContextNoAck are never registered there. The pending set below still
      // recognises them as matched.
      auto st = manager->HandleDataAck(&ack);
      if (st) {
        matched = true;
      } else if (!base::Is(st.error(), kErrDataAckUnknownID)) {
        Log().Warn("data ack warning", {logx::Err(st.error()), {"data_id", ack.data_id()}});
      }
    }
  }
  const bool was_pending = ClearOutboundDataPending(ack.data_id());
  base::Json event = base::Json::object();
  event["data_id"] = ack.data_id();
  event["ok"] = ack.ok();
  event["error_code"] = ack.error_code();
  event["message_bytes"] = ack.message().size();
  event["matched"] = matched || was_pending;
  host_->Emit("diag:data_ack", event);
  if (!ack.ok()) {
    Log().Warn(
        "server rejected data chunk",
        {{"data_id", ack.data_id()}, {"code", ack.error_code()}, {"message", ack.message()}});
  }
}

void Transport::SetDataAckManager(std::shared_ptr<DataAckManager> manager) {
  base::MutexLock lock(mu_);
  data_ack_manager_ = std::move(manager);
}

base::Status Transport::SendDataChunksContext(const base::Context& ctx, DiagnosisStream* stream,
                                              const std::string& data_id, int64_t chunk_size,
                                              std::string_view payload) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (payload.empty() || stream == nullptr) return base::Ok();
  std::shared_ptr<DataAckManager> manager;
  {
    base::MutexLock lock(mu_);
    if (!capabilities_.data_upload) {
      return base::Fail("server did not negotiate data_upload");
    }
  }
  if (auto st = CheckOutboundTransfer(data_id, payload.size()); !st) return st;
  {
    base::MutexLock lock(mu_);
    // Created at the first upload with the default retry policy, unless SetDataAckManager supplied
    // one before.
    if (data_ack_manager_ == nullptr) data_ack_manager_ = NewDataAckManager({});
    manager = data_ack_manager_;
  }
  auto transfer =
      manager->StartDataAckTransfer(data_id, payload, ClampOutboundChunkSize(chunk_size));
  if (!transfer) return base::Fail(transfer.error());
  // The transfer is already registered with the manager at this point, so giving up here has to
  // finish it.
  if (auto st = MarkOutboundDataPending(data_id); !st) {
    (*transfer)->Finish();
    return st;
  }
  auto result = (*transfer)->SendChunksAndWaitForAck(
      ctx, [this, stream](const base::Context& c, std::vector<v1::DataChunk>& chunks) {
        v1::ClientFrame frame;
        for (auto& chunk : chunks) {
          if (c.Done()) return base::Status(base::Fail(c.Err()));
          // The chunk is lent to the frame for the send, so its payload is not copied again.
          frame.unsafe_arena_set_allocated_data_chunk(&chunk);
          // The frame must release the chunk before it is reused or destroyed and before the error
          // return; otherwise it would delete an element that the vector owns.
          auto st = SendFrame(*stream, frame);
          frame.unsafe_arena_release_data_chunk();
          if (!st) return st;
        }
        return base::Ok();
      });
  // Also covers the outcomes without an acknowledgement, such as a time-out or a cancelled
  // context; after an answer the id is usually gone already.
  ClearOutboundDataPending(data_id);
  return result;
}

}  // namespace fenwyr::agentsvc::transport

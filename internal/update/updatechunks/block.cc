// The frame header reader (ZSTD_getFrameHeader) sits in the library's advanced section, stable
// since 1.3 and exported by the shared library too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/update/updatechunks/chunks.h"

namespace fenwyr::updatechunks {
namespace {

using base::Fail;

// The second of the four usual speed steps (fastest, default, better, best) is the library's
// default level, 3; window log 22 is 4 MiB, the largest block.
constexpr int kEncoderLevel = 3;
constexpr int kEncoderWindowLog = 22;
constexpr int kDecoderWindowLogMax = 23;
static_assert((int64_t{1} << kEncoderWindowLog) == kMaxRawBlockSize);
static_assert((int64_t{1} << kDecoderWindowLogMax) == kMaxDecoderWindow);

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string Range(int64_t limit) { return " outside 1.." + std::to_string(limit); }

}  // namespace

base::Result<std::string> EncodeBlock(std::string_view raw) {
  const auto n = static_cast<int64_t>(raw.size());
  if (n < 1 || n > kMaxRawBlockSize) {
    return Fail("updatechunks: raw block size " + std::to_string(n) + Range(kMaxRawBlockSize));
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Fail("updatechunks: create zstd encoder: out of memory");
  // nbWorkers 0 keeps the work on the calling thread; the frame carries its content size and a
  // checksum of the content.
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, kEncoderLevel},
      {ZSTD_c_windowLog, kEncoderWindowLog},
      {ZSTD_c_nbWorkers, 0},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_checksumFlag, 1},
  };
  for (const auto& [param, value] : params) {
    const size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(rc)) {
      return Fail(std::string("updatechunks: create zstd encoder: ") + ZSTD_getErrorName(rc));
    }
  }
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const size_t written = ZSTD_compress2(cctx.get(), out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(written)) {
    return Fail(std::string("updatechunks: encode zstd block: ") + ZSTD_getErrorName(written));
  }
  if (static_cast<int64_t>(written) > kMaxEncodedBlockSize) {
    return Fail("updatechunks: encoded zstd block exceeds limit");
  }
  out.resize(written);
  return out;
}

base::Result<std::string> DecodeBlock(std::string_view encoded, int64_t raw_limit) {
  const auto n = static_cast<int64_t>(encoded.size());
  if (n < 1 || n > kMaxEncodedBlockSize) {
    return Fail("updatechunks: encoded block size " + std::to_string(n) +
                Range(kMaxEncodedBlockSize));
  }
  if (raw_limit < 1 || raw_limit > kMaxRawBlockSize) {
    return Fail("updatechunks: raw decode limit " + std::to_string(raw_limit) +
                Range(kMaxRawBlockSize));
  }
  auto decode_error = [](const std::string& why) {
    return Fail("updatechunks: decode zstd block: " + why);
  };

  // The header alone settles what the frame asks for, before any memory is taken for it.
  ZSTD_frameHeader header;
  const size_t need = ZSTD_getFrameHeader(&header, encoded.data(), encoded.size());
  if (ZSTD_isError(need)) return decode_error(ZSTD_getErrorName(need));
  if (need != 0) return decode_error("truncated frame header");
  if (header.frameType != ZSTD_frame) return decode_error("not a data frame");
  if (header.windowSize > static_cast<uint64_t>(kMaxDecoderWindow)) {
    return decode_error("frame window " + std::to_string(header.windowSize) + " exceeds limit " +
                        std::to_string(kMaxDecoderWindow));
  }
  const bool declared = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  if (declared && (header.frameContentSize == 0 ||
                   header.frameContentSize > static_cast<uint64_t>(raw_limit))) {
    return Fail("updatechunks: decoded raw block size " + std::to_string(header.frameContentSize) +
                Range(raw_limit));
  }
  const size_t frame_size = ZSTD_findFrameCompressedSize(encoded.data(), encoded.size());
  if (ZSTD_isError(frame_size)) return decode_error(ZSTD_getErrorName(frame_size));
  if (frame_size != encoded.size()) return decode_error("data after the frame");

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Fail("updatechunks: create zstd decoder: out of memory");
  const size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kDecoderWindowLogMax);
  if (ZSTD_isError(rc)) {
    return Fail(std::string("updatechunks: create zstd decoder: ") + ZSTD_getErrorName(rc));
  }
  // Decoding into a buffer of the final size needs no window of its own: the output is the
  // history. A frame that would run past the buffer stops there.
  std::string out(declared ? header.frameContentSize : static_cast<size_t>(raw_limit), '\0');
  const size_t got =
      ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), encoded.data(), encoded.size());
  if (ZSTD_isError(got)) {
    if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) {
      return decode_error("content exceeds the raw limit of " + std::to_string(raw_limit) +
                          " bytes");
    }
    return decode_error(ZSTD_getErrorName(got));
  }
  if (got == 0) return Fail("updatechunks: decoded raw block size 0" + Range(raw_limit));
  out.resize(got);
  return out;
}

}  // namespace fenwyr::updatechunks

#include "internal/tools/probes/frame.h"

#include <cmath>
#include <exception>
#include <limits>

#include "internal/base/strings.h"
#include "internal/tools/args.h"

namespace fenwyr::probes {

std::optional<tools::ToolResult> CheckProbeArgs(std::string_view tool, std::string_view args,
                                                const ProbeOptions& options) {
  if (base::TrimSpace(args).empty()) return std::nullopt;
  // The shared decoder gives the messages every tool answers with; with no fields it only checks
  // that the text is an object or null.
  if (auto st = tools::DecodeArgs(args, {}); !st) {
    std::string message = options.invalid_json_output.empty()
                              ? st.error().message()
                              : std::string(options.invalid_json_output);
    return tools::Failure(tools::kInvalidArgument, std::move(message));
  }
  auto parsed = base::ParseJSON(args);
  if (parsed && parsed->is_object() && !parsed->empty()) {
    return tools::Failure(tools::kInvalidArgument,
                          std::string(tool) + " does not accept arguments");
  }
  return std::nullopt;
}

tools::ToolResult RunProbe(std::string_view tool, std::string_view args,
                           const std::function<base::Json()>& record, const ProbeOptions& options) {
  if (auto failed = CheckProbeArgs(tool, args, options)) return *std::move(failed);
  std::string text;
  try {
    text = base::WriteJSON(record());
  } catch (const std::exception&) {
    // A record built against the JSON library's rules (a value of a type it cannot hold).
    return tools::Failure(tools::kUpstreamError, std::string(tool) + "_encode_failed");
  }
  return tools::Success(std::move(text));
}

namespace {

uint64_t WholeUnits(uint64_t bytes, uint64_t unit) {
  return bytes / unit + (bytes % unit != 0 ? 1 : 0);
}

}  // namespace

std::string_view GiBBucket(uint64_t bytes) {
  if (bytes == 0) return "0GiB";
  const uint64_t gib = WholeUnits(bytes, kGiB);
  if (gib <= 15) return "<16GiB";
  if (gib <= 63) return "16-64GiB";
  if (gib <= 127) return "64-128GiB";
  if (gib <= 255) return "128-256GiB";
  if (gib <= 511) return "256-512GiB";
  if (gib <= 1023) return "512GiB-1TiB";
  if (gib <= 2047) return "1-2TiB";
  return ">=2TiB";
}

std::string_view MiBBucket(uint64_t bytes) {
  if (bytes == 0) return "0MiB";
  const uint64_t mib = WholeUnits(bytes, kMiB);
  if (mib <= 63) return "<64MiB";
  if (mib <= 255) return "64-256MiB";
  if (mib <= 1023) return "256MiB-1GiB";
  return ">=1GiB";
}

std::string_view PercentBucket(int64_t percent) {
  if (percent <= 10) return "0-10";
  if (percent <= 30) return "11-30";
  if (percent <= 70) return "31-70";
  if (percent <= 90) return "71-90";
  return ">90";
}

std::string_view SmallCountBucket(int64_t count) {
  if (count <= 0) return "0";
  if (count <= 4) return "1-4";
  if (count <= 8) return "5-8";
  if (count <= 16) return "9-16";
  return ">16";
}

std::string_view TaskCountBucket(int64_t count) {
  if (count <= 16) return "1-16";
  if (count <= 64) return "17-64";
  if (count <= 256) return "65-256";
  return ">256";
}

std::string_view EventCountBucket(uint64_t count) {
  if (count == 0) return "0";
  if (count <= 999) return "1-999";
  if (count <= 9999) return "1k-10k";
  if (count <= 99999) return "10k-100k";
  return ">=100k";
}

std::string_view UptimeBucket(uint64_t seconds) {
  if (seconds < 3600) return "<1h";
  if (seconds < 21600) return "1-6h";
  if (seconds < 86400) return "6-24h";
  if (seconds < 604800) return "1-7d";
  return ">=7d";
}

void SetFalse(base::Json& record, std::initializer_list<const char*> keys) {
  for (const char* k : keys) record[k] = false;
}

void SetIfKnown(base::Json& record, const char* key, const std::optional<bool>& value) {
  if (value) record[key] = *value;
}

int64_t RoundHalfAway(double value) {
  if (std::isnan(value)) return 0;
  // std::round rounds halves away from zero; the range check keeps the conversion defined.
  const double r = std::round(value);
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace fenwyr::probes

#pragma once

// Change fingerprints: a cheap scan of file sizes, modification times and permission bits before
// and after a command, whose difference tells which files the command added, modified or deleted.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace fenwyr::checkpoint {

inline constexpr int kMaxScanFiles = 20000;
inline constexpr int kMaxScanDepth = 12;

struct FileFingerprint {
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix ns
  uint32_t mode = 0;     // permission bits
  // What no tool can put back: a rewrite that keeps the size and the times still shows here.
  int64_t change_time = 0;  // Unix ns
  uint64_t ino = 0;
  bool operator==(const FileFingerprint&) const = default;
};

struct ScanResult {
  // Project-relative path with "/" -> fingerprint.
  std::unordered_map<std::string, FileFingerprint> files;
  bool truncated = false;
};

// Fingerprints the regular files at and below `paths` ("." or empty: the whole project). Paths
// that leave the project are skipped; links are neither followed nor recorded; folders named in
// the skip set are not entered below a scanned path. Stops, truncated, past kMaxScanFiles files
// or at a folder more than kMaxScanDepth levels below the path that started the walk. Never fails.
ScanResult ScanFingerprints(const std::string& root, const std::vector<std::string>& paths);

struct FingerprintDiff {
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
};

// Each list sorted by bytes; modified is a change of size, modification time or permission bits;
// the truncated flags play no part.
FingerprintDiff DiffFingerprints(const ScanResult& before, const ScanResult& after);

// The same files, none of them touched as far as the system can tell.
bool Untouched(const ScanResult& before, const ScanResult& after);

}  // namespace fenwyr::checkpoint

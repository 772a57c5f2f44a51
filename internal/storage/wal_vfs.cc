/*
 * Registers an SQLite VFS that wraps the "unix" one and gathers consecutive writes to a
 * write-ahead log into one buffer. Open passes other files straight to the system's layer, and
 * gives a log a LogFile with its own method table in front of the system's file. LogWrite fills
 * the buffer and flushes it when a commit's last page arrives, when the buffer is full or when a
 * write does not continue the previous one. Methods that read, resize, sync or measure the log
 * flush first, so they act on a file that holds everything written. CoalescingWALVFS sets
 * system_vfs, which the forwarding functions depend on.
 */
#include "internal/storage/wal_vfs.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace fenwyr::storage {
namespace {

// The log's layout (SQLite's file format): a 32-byte header, then frames of a 24-byte header and a
// page. A frame header's second word is non-zero only in the frame that commits.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// A commit larger than this (pages spilled before it) is written in pieces; the system's layer
// writes a piece whole only below 128 KiB.
constexpr size_t kMaxBufferedBytes = size_t{64} << 10;

// Both are filled in once, by CoalescingWALVFS. SQLite keeps the pointer it is given at
// registration, so the wrapper has to live as long as the process.
sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs coalescing_vfs;

// A log file: the system's file behind it, and the bytes written since the last flush, which
// continue one another from `at`. SQLite gives it raw memory; only `pending` is allocated.
struct LogFile {
  // Must stay the first member: SQLite passes the file around as a sqlite3_file*, and Log casts
  // that pointer back to the whole struct.
  sqlite3_file base;
  // Points just past this struct, into the same block of memory that SQLite allocated.
  sqlite3_file* real;
  std::string* pending;
  sqlite3_int64 at;
  bool commit_frame;  // the last frame header buffered commits; its page ends the commit
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

// The buffer is emptied whatever the write returned, so an error is reported once, by the call
// that caused the flush, and the bytes are not tried again.
int Flush(LogFile* f) {
  if (f->pending->empty()) return SQLITE_OK;
  const int rc = f->real->pMethods->xWrite(f->real, f->pending->data(),
                                           static_cast<int>(f->pending->size()), f->at);
  f->pending->clear();
  f->commit_frame = false;
  return rc;
}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The system's file is closed even when the flush failed, and the flush's error takes precedence.
// The buffer is deleted by hand because SQLite releases the struct's memory without running
// destructors.
int LogClose(sqlite3_file* file) {
  LogFile* f = Log(file);
  int rc = Flush(f);
  const int closed = f->real->pMethods->xClose(f->real);
  delete f->pending;
  f->pending = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int LogRead(sqlite3_file* file, void* out, int n, sqlite3_int64 off) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int LogWrite(sqlite3_file* file, const void* data, int n, sqlite3_int64 off) {
  LogFile* f = Log(file);
  std::string& pending = *f->pending;
  // One write can cover only adjoining bytes. With 24 bytes pending from offset 32, the next write
  // has to start at 56; any other offset sends the pending bytes out first.
  if (!pending.empty() && off != f->at + static_cast<sqlite3_int64>(pending.size())) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (pending.empty()) f->at = off;
  // SQLite writes a frame's header and its page in separate calls, so a frame header is recognised
  // by its length and by lying past the log's own header.
  const bool frame_header = n == kFrameHeaderBytes && off >= kLogHeaderBytes;
  pending.append(static_cast<const char*>(data), static_cast<size_t>(n));
  if (frame_header) {
    // The word at bytes 4 to 7 decides what happens when the page arrives. The header itself is
    // never a reason to flush, as its page is still to come.
    f->commit_frame = BigEndian32(static_cast<const unsigned char*>(data) + 4) != 0;
    return SQLITE_OK;
  }
  // With 4096-byte pages a frame takes 4120 bytes, so a two-page commit goes out as one write of
  // 8240. In a longer commit that starts with an empty buffer, the 16th frame brings it to 65920
  // bytes, past the limit, and that piece is written early.
  if (f->commit_frame || pending.size() >= kMaxBufferedBytes) return Flush(f);
  return SQLITE_OK;
}

int LogTruncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = Log(file);
  // Bytes flushed after the truncation could make the file grow again.
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int LogSync(sqlite3_file* file, int flags) {
  LogFile* f = Log(file);
  // A sync covers only what the system's file has received, so the buffer has to go out before it.
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int LogFileSize(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = Log(file);
  // Without the flush the size would leave out the buffered bytes.
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

// The lock calls go through without a flush, since they neither read nor move the log's bytes.
int LogLock(sqlite3_file* file, int level) {
  return Log(file)->real->pMethods->xLock(Log(file)->real, level);
}
int LogUnlock(sqlite3_file* file, int level) {
  return Log(file)->real->pMethods->xUnlock(Log(file)->real, level);
}
int LogCheckReservedLock(sqlite3_file* file, int* out) {
  return Log(file)->real->pMethods->xCheckReservedLock(Log(file)->real, out);
}

int LogFileControl(sqlite3_file* file, int op, void* arg) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int LogSectorSize(sqlite3_file* file) {
  return Log(file)->real->pMethods->xSectorSize(Log(file)->real);
}
int LogDeviceCharacteristics(sqlite3_file* file) {
  return Log(file)->real->pMethods->xDeviceCharacteristics(Log(file)->real);
}

// Version 1: a log is neither shared memory nor mapped.
constexpr sqlite3_io_methods kLogMethods = {
    1,
    LogClose,
    LogRead,
    LogWrite,
    LogTruncate,
    LogSync,
    LogFileSize,
    LogLock,
    LogUnlock,
    LogCheckReservedLock,
    LogFileControl,
    LogSectorSize,
    LogDeviceCharacteristics,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Every other file is the system's own, in the memory SQLite gave.
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
  }
  LogFile* f = Log(file);
  // The system's file object lives directly behind the LogFile; szOsFile, set at registration,
  // reserves room for both.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->pending = nullptr;
  f->at = 0;
  f->commit_frame = false;
  const int rc = system_vfs->xOpen(system_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    // SQLite calls xClose on any file whose pMethods is set, even after a failed open. Null keeps
    // LogClose from running on a file that has no buffer.
    f->base.pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->pending = new std::string();
  f->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// This and the forwarding functions below pass system_vfs instead of the wrapper they were called
// with, because the system's functions expect their own object.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return system_vfs->xDelete(system_vfs, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return system_vfs->xAccess(system_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return system_vfs->xFullPathname(system_vfs, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void DlError(sqlite3_vfs*, int n, char* out) { system_vfs->xDlError(system_vfs, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return system_vfs->xDlSym(system_vfs, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { system_vfs->xDlClose(system_vfs, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) {
  return system_vfs->xRandomness(system_vfs, n, out);
}
int Sleep(sqlite3_vfs*, int microseconds) { return system_vfs->xSleep(system_vfs, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return system_vfs->xCurrentTime(system_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) {
  return system_vfs->xGetLastError(system_vfs, n, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return system_vfs->xCurrentTimeInt64(system_vfs, out);
}

}  // namespace

// Concurrent first calls wait for one registration. Its outcome is kept, so after a failure every
// later call returns null as well.
const char* CoalescingWALVFS() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    system_vfs = sqlite3_vfs_find("unix");
    // xCurrentTimeInt64 exists only from version 2 of the struct on, so the version is tested
    // before the field is read.
    if (system_vfs == nullptr || system_vfs->iVersion < 2 ||
        system_vfs->xCurrentTimeInt64 == nullptr) {
      return;
    }
    coalescing_vfs = sqlite3_vfs{};
    coalescing_vfs.iVersion = 2;
    coalescing_vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + system_vfs->szOsFile;
    coalescing_vfs.mxPathname = system_vfs->mxPathname;
    coalescing_vfs.zName = "fenwyr-coalescing-wal";
    coalescing_vfs.xOpen = Open;
    coalescing_vfs.xDelete = Delete;
    coalescing_vfs.xAccess = Access;
    coalescing_vfs.xFullPathname = FullPathname;
    coalescing_vfs.xDlOpen = DlOpen;
    coalescing_vfs.xDlError = DlError;
    coalescing_vfs.xDlSym = DlSym;
    coalescing_vfs.xDlClose = DlClose;
    coalescing_vfs.xRandomness = Randomness;
    coalescing_vfs.xSleep = Sleep;
    coalescing_vfs.xCurrentTime = CurrentTime;
    coalescing_vfs.xGetLastError = GetLastError;
    coalescing_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 registers the layer without making it the default, so only connections that ask for it
    // by name use it.
    registered = sqlite3_vfs_register(&coalescing_vfs, 0) == SQLITE_OK;
  });
  return registered ? coalescing_vfs.zName : nullptr;
}

}  // namespace fenwyr::storage

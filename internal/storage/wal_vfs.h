#pragma once

// The operating system layer the connections open their files through: the system's own, except
// that the write-ahead log's frames of one commit reach the file in one write instead of two
// writes a page. Each commit's frames are written before the commit returns, so other connections
// and processes read the log as before, and a crash loses only a commit that had not returned.

namespace fenwyr::storage {

// The layer's name for sqlite3_open_v2, registered at the first call; null when the system's own
// layer cannot be found (the connection then opens with the default one).
const char* CoalescingWALVFS();

}  // namespace fenwyr::storage

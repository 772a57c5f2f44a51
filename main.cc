#include <cstdint>

#include "internal/app/main_app.h"
#include "update_public_key.h"

namespace {

// The version as an ELF note, which the link places beside the build ID at the file's start: the
// two change with every release, and an update fetches the file by content-defined chunks, so
// they cost one chunk together. Among the other strings, the version changed a chunk of its own.
struct VersionNote {
  uint32_t name_size;
  uint32_t desc_size;
  uint32_t type;
  char name[8];
  char desc[(sizeof(FENWYR_VERSION_STRING) + 3) / 4 * 4];
};
[[gnu::used, gnu::aligned(4),
  gnu::section(".note.fenwyr.version")]] const VersionNote kVersionNote = {
    sizeof("Fenwyr"), sizeof(FENWYR_VERSION_STRING), /*NT_VERSION*/ 1, "Fenwyr",
    FENWYR_VERSION_STRING};

}  // namespace

int main(int argc, char** argv) {
  return fenwyr::app::Main(argc, argv,
                           {.version = {kVersionNote.desc, sizeof(FENWYR_VERSION_STRING) - 1},
                            .base_url = FENWYR_BASE_URL,
                            .update_public_key = {FENWYR_UPDATE_PUBLIC_KEY_PEM,
                                                  sizeof(FENWYR_UPDATE_PUBLIC_KEY_PEM) - 1}});
}

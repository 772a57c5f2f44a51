#include "internal/app/main_app.h"
#include "update_public_key.h"

int main(int argc, char** argv) {
  return fenwyr::app::Main(argc, argv,
                           {.version = FENWYR_VERSION_STRING,
                            .base_url = FENWYR_BASE_URL,
                            .update_public_key = {FENWYR_UPDATE_PUBLIC_KEY_PEM,
                                                  sizeof(FENWYR_UPDATE_PUBLIC_KEY_PEM) - 1}});
}

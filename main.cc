#include "internal/app/main_app.h"

int main(int argc, char** argv) {
  return fenwyr::app::Main(argc, argv,
                           {.version = FENWYR_VERSION_STRING, .base_url = FENWYR_BASE_URL});
}

#include "internal/app/main_app.h"

int main(int argc, char** argv) { return fenwyr::app::Main(argc, argv); }

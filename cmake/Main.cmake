add_executable(fenwyr ${FENWYR_ROOT}/main.cc)
target_include_directories(fenwyr PRIVATE ${FENWYR_ROOT})
target_compile_definitions(fenwyr PRIVATE FENWYR_VERSION_STRING="${FENWYR_VERSION}"
  FENWYR_BASE_URL="${FENWYR_BASE_URL}")
target_link_libraries(fenwyr PRIVATE fenwyr_app fenwyr_app_assets fenwyr_app_trayicon)

add_executable(fenwyr ${FENWYR_ROOT}/main.cc)
target_include_directories(fenwyr PRIVATE ${FENWYR_ROOT})
target_compile_definitions(fenwyr PRIVATE FENWYR_VERSION_STRING="${FENWYR_VERSION}")
target_link_libraries(fenwyr PRIVATE fenwyr_app fenwyr_app_assets)

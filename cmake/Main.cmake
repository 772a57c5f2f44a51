add_executable(fenwyr ${FENWYR_ROOT}/main.cc)
target_include_directories(fenwyr PRIVATE ${FENWYR_ROOT})
target_compile_definitions(fenwyr PRIVATE FENWYR_VERSION_STRING="${FENWYR_VERSION}"
  FENWYR_BASE_URL="${FENWYR_BASE_URL}")
include(${FENWYR_ROOT}/cmake/UpdateKey.cmake)
fenwyr_update_key_header("${FENWYR_UPDATE_PUBLIC_KEY}" ${CMAKE_BINARY_DIR}/generated/update_public_key.h)
target_include_directories(fenwyr PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(fenwyr PRIVATE fenwyr_app fenwyr_app_trayicon)
fenwyr_embed_attach(fenwyr fenwyr_app_assets)
# Its own libraries linked in (cmake/Deps.cmake), keeping only the sections something reaches.
set_target_properties(fenwyr PROPERTIES FENWYR_STATIC_DEPS ON)
target_link_options(fenwyr PRIVATE -Wl,--gc-sections)
# GNU ld for the executable alone: it packs the relative relocations (DT_RELR, which Debian 12's C
# library reads), some 30,000 with the libraries linked in, into 8 KiB instead of the 760 KiB of
# table the start would read (lld packs them from version 15 on). It keeps cold code and static
# initialisers apart by itself.
get_target_property(fenwyr_link_options fenwyr LINK_OPTIONS)
if(fenwyr_link_options)
  list(REMOVE_ITEM fenwyr_link_options -fuse-ld=lld -Wl,-z,keep-text-section-prefix)
  set_target_properties(fenwyr PROPERTIES LINK_OPTIONS "${fenwyr_link_options}")
endif()
target_link_options(fenwyr PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
if(FENWYR_BUILD_TESTS)
  add_test(NAME app_executable_version_beside_build_id COMMAND ${CMAKE_COMMAND}
    -DEXE=$<TARGET_FILE:fenwyr> -DVERSION=${FENWYR_VERSION} -P ${FENWYR_ROOT}/cmake/CheckVersionNote.cmake)
  set_tests_properties(app_executable_version_beside_build_id PROPERTIES LABELS fenwyr_app)
endif()
target_compile_options(fenwyr PRIVATE -ffunction-sections)
include(StartupOrder)

include(GNUInstallDirs)
install(TARGETS fenwyr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The GTK/WebKit code, loaded when the first window is about to open (shell::LoadDesktopModule),
# so that browser mode never maps the GUI libraries. It binds to the executable's own symbols;
# the executable exports those it needs, and only those (a smaller symbol table to search).
if(TARGET fenwyr_shell_gtk)
  add_library(fenwyr_desktop MODULE $<TARGET_OBJECTS:fenwyr_shell_gtk>)
  target_link_libraries(fenwyr_desktop PRIVATE fenwyr::webkit)
  # Bound when loaded: see shell::LoadDesktopModule.
  target_link_options(fenwyr_desktop PRIVATE -Wl,-z,now)
  if(TARGET fenwyr_app_gtk)
    target_sources(fenwyr_desktop PRIVATE $<TARGET_OBJECTS:fenwyr_app_gtk>)
    # The indicator library is not linked: the tray loads it with the first tray.
  endif()
  set_target_properties(fenwyr_desktop PROPERTIES LINKER_LANGUAGE CXX PREFIX "" SUFFIX "" OUTPUT_NAME
    ${FENWYR_DESKTOP_MODULE} LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  set(exports ${FENWYR_ROOT}/cmake/desktop_module_exports.list)
  target_link_options(fenwyr PRIVATE -Wl,--dynamic-list=${exports})
  set_property(TARGET fenwyr APPEND PROPERTY LINK_DEPENDS ${exports})
  add_dependencies(fenwyr fenwyr_desktop)
  # The executable carries its module (not loaded), so that an update is one file and the two
  # swapped together always match.
  set_property(TARGET fenwyr APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:fenwyr_desktop>)
  add_custom_command(TARGET fenwyr POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section .fenwyr_desktop_module=$<TARGET_FILE:fenwyr_desktop>
      --set-section-flags .fenwyr_desktop_module=noload,readonly $<TARGET_FILE:fenwyr>
    VERBATIM)
  if(FENWYR_BUILD_TESTS)
    add_test(NAME app_executable_shares_runtime_variables COMMAND ${CMAKE_COMMAND}
      -DEXE=$<TARGET_FILE:fenwyr> -P ${FENWYR_ROOT}/cmake/CheckCopyRelocations.cmake)
    set_tests_properties(app_executable_shares_runtime_variables PROPERTIES LABELS fenwyr_app)
  endif()
  install(TARGETS fenwyr_desktop LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/fenwyr)
endif()

# Third-party libraries, all from Debian packages (scripts/deps.sh installs them).
# Packages link the fenwyr:: names below, never raw paths.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
if(FENWYR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(FENWYR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBSYSTEMD REQUIRED libsystemd)
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY IMPORTED_TARGET libnotify)
pkg_check_modules(ATSPI IMPORTED_TARGET atspi-2 gobject-2.0)

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian builds cpp-httplib as a shared library; its header only declares most of it.
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)

add_library(fenwyr_dep_expected INTERFACE)
target_include_directories(fenwyr_dep_expected INTERFACE ${TL_EXPECTED_INCLUDE_DIR})
add_library(fenwyr::expected ALIAS fenwyr_dep_expected)

add_library(fenwyr_dep_httplib INTERFACE)
target_include_directories(fenwyr_dep_httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(fenwyr_dep_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)

add_library(fenwyr::json ALIAS nlohmann_json::nlohmann_json)

# A target with the property FENWYR_STATIC_DEPS (the client executable) links these from their
# static archives, which the -dev packages ship: a library linked in is no object for the dynamic
# linker to map, relocate and search at start (every later library load, WebKit's above all,
# searches the program's libraries first), and only the archive members the program uses are
# mapped. The tests link the shared ones. The archives' licences (protobuf and RE2 BSD-3-Clause,
# SQLite public domain, OpenSSL Apache-2.0) allow it with their notices.
option(FENWYR_STATIC_DEPS "Link the client executable's own libraries statically" ON)
# fenwyr_static_dep(name SHARED target ARCHIVE file [LIBS what the archive needs])
function(fenwyr_static_dep name)
  cmake_parse_arguments(A "" "SHARED;ARCHIVE" "LIBS" ${ARGN})
  add_library(fenwyr_dep_${name} INTERFACE)
  add_library(fenwyr::${name} ALIAS fenwyr_dep_${name})
  find_library(FENWYR_${name}_ARCHIVE ${A_ARCHIVE})
  if(NOT FENWYR_STATIC_DEPS OR NOT FENWYR_${name}_ARCHIVE)
    target_link_libraries(fenwyr_dep_${name} INTERFACE ${A_SHARED})
    return()
  endif()
  target_include_directories(fenwyr_dep_${name} INTERFACE
    $<TARGET_PROPERTY:${A_SHARED},INTERFACE_INCLUDE_DIRECTORIES>)
  set(static "$<BOOL:$<TARGET_PROPERTY:FENWYR_STATIC_DEPS>>")
  target_link_libraries(fenwyr_dep_${name} INTERFACE
    "$<${static}:${FENWYR_${name}_ARCHIVE};${A_LIBS}>" "$<$<NOT:${static}>:${A_SHARED}>")
endfunction()
fenwyr_static_dep(sqlite SHARED PkgConfig::SQLITE3 ARCHIVE libsqlite3.a LIBS m ${CMAKE_DL_LIBS} Threads::Threads)
fenwyr_static_dep(re2 SHARED PkgConfig::RE2 ARCHIVE libre2.a LIBS Threads::Threads)
fenwyr_static_dep(crypto SHARED OpenSSL::Crypto ARCHIVE libcrypto.a LIBS ${CMAKE_DL_LIBS} Threads::Threads)
fenwyr_static_dep(ssl SHARED OpenSSL::SSL ARCHIVE libssl.a LIBS fenwyr::crypto)
fenwyr_static_dep(protobuf SHARED protobuf::libprotobuf ARCHIVE libprotobuf.a LIBS ZLIB::ZLIB Threads::Threads)
target_link_libraries(fenwyr_dep_httplib INTERFACE ${HTTPLIB_LIBRARY} fenwyr::ssl fenwyr::crypto
  ZLIB::ZLIB Threads::Threads)
add_library(fenwyr::httplib ALIAS fenwyr_dep_httplib)
add_library(fenwyr::zstd ALIAS PkgConfig::ZSTD)
add_library(fenwyr::icu ALIAS PkgConfig::ICU)
# Headers only: the client loads libcurl at its first call (internal/connect/curl_loader.cc).
add_library(fenwyr_dep_curl INTERFACE)
target_include_directories(fenwyr_dep_curl INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(fenwyr_dep_curl INTERFACE ${CMAKE_DL_LIBS})
add_library(fenwyr::curl ALIAS fenwyr_dep_curl)
# Headers only: the probes load sd-bus at their first call on the system bus
# (internal/tools/probes/bus_linux.cc).
add_library(fenwyr_dep_sdbus_headers INTERFACE)
target_include_directories(fenwyr_dep_sdbus_headers INTERFACE ${LIBSYSTEMD_INCLUDE_DIRS})
target_link_libraries(fenwyr_dep_sdbus_headers INTERFACE ${CMAKE_DL_LIBS})
add_library(fenwyr::sdbus_headers ALIAS fenwyr_dep_sdbus_headers)
if(GTK3_FOUND AND WEBKIT_FOUND)
  add_library(fenwyr_dep_webkit INTERFACE)
  target_link_libraries(fenwyr_dep_webkit INTERFACE PkgConfig::GTK3 PkgConfig::WEBKIT)
  add_library(fenwyr::webkit ALIAS fenwyr_dep_webkit)
endif()

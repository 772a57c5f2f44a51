# Writes OUT: the files under DIR as an AssetTree (see Embed.cmake). The bytes are pulled in by the
# assembler (.incbin), so large bundles compile fast; each file's SHA-256 is written beside it so
# the source changes, and is recompiled, whenever a file does. Text files are stored as zstd frames
# (kept in OUT.zst/ by content, so an unchanged file is not compressed again): the pages a served
# file leaves mapped in the client are a third or less of its size. With BLOB, the stored bytes go
# one after another into that file instead (the executable's unloaded section, Embed.cmake) and the
# table gives each file's offset in it.
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "embed: ${DIR} is not a directory")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)

set(mime_types
  html "text/html\; charset=utf-8" js "text/javascript\; charset=utf-8"
  mjs "text/javascript\; charset=utf-8" css "text/css\; charset=utf-8" json "application/json"
  map "application/json" svg "image/svg+xml" png "image/png" jpg "image/jpeg" jpeg "image/jpeg"
  gif "image/gif" webp "image/webp" ico "image/x-icon" woff "font/woff" woff2 "font/woff2"
  ttf "font/ttf" otf "font/otf" txt "text/plain\; charset=utf-8" wasm "application/wasm")

# Formats that are not compressed already; files under 1 KiB are stored as they are.
set(compressible html js mjs css json map svg txt ttf otf wasm)
set(zst_dir "${OUT}.zst")
file(MAKE_DIRECTORY "${zst_dir}")
set(zst_kept "")

set(asm "")
set(table "")
set(index 0)
set(blob_parts "")
set(blob_size 0)
foreach(rel IN LISTS files)
  set(path "${DIR}/${rel}")
  if(path MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "embed: unsupported character in ${path}")
  endif()
  file(SHA256 "${path}" sha)
  file(SIZE "${path}" size)
  get_filename_component(ext "${rel}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  string(REGEX REPLACE "^\\." "" ext "${ext}")
  set(mime "application/octet-stream")
  list(FIND mime_types "${ext}" at)
  if(NOT ext STREQUAL "" AND at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET mime_types ${at} mime)
  endif()
  set(stored "${path}")
  set(stored_size 0)
  list(FIND compressible "${ext}" text)
  if(text GREATER_EQUAL 0 AND size GREATER_EQUAL 1024)
    set(zst "${zst_dir}/${sha}.zst")
    if(NOT EXISTS "${zst}")
      file(ARCHIVE_CREATE OUTPUT "${zst}.tmp" PATHS "${path}" FORMAT raw COMPRESSION Zstd
        COMPRESSION_LEVEL 9)
      file(RENAME "${zst}.tmp" "${zst}")
    endif()
    list(APPEND zst_kept "${zst}")
    file(SIZE "${zst}" zst_size)
    # Kept only where it saves a tenth or more.
    math(EXPR zst_tenths "${zst_size} * 10")
    math(EXPR size_tenths "${size} * 9")
    if(zst_tenths LESS size_tenths)
      set(stored "${zst}")
      set(stored_size ${zst_size})
    endif()
  endif()
  if(BLOB)
    string(APPEND asm "// ${rel} sha256:${sha}\n")
    string(APPEND table
      "      {\"/${rel}\", \"${mime}\", nullptr, ${size}, ${stored_size}, ${blob_size}},\n")
    list(APPEND blob_parts "${stored}")
    file(SIZE "${stored}" part_size)
    math(EXPR blob_size "${blob_size} + ${part_size}")
  else()
    set(sym "${SYMBOL}_${index}")
    string(APPEND asm
      "// ${rel} sha256:${sha}\n"
      "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${stored}\\\"\\n.byte 0\\n.previous\\n\");\n"
      "extern \"C\" const unsigned char ${sym}[];\n")
    string(APPEND table "      {\"/${rel}\", \"${mime}\", ${sym}, ${size}, ${stored_size}},\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

# Frames of files no longer in the tree go.
file(GLOB zst_all "${zst_dir}/*.zst")
foreach(old IN LISTS zst_all)
  list(FIND zst_kept "${old}" at)
  if(at LESS 0)
    file(REMOVE "${old}")
  endif()
endforeach()

if(BLOB)
  # Rewritten only when it changed, as the source is.
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${blob_parts} OUTPUT_FILE "${BLOB}.tmp"
    RESULT_VARIABLE cat_rc)
  if(NOT cat_rc EQUAL 0)
    message(FATAL_ERROR "embed: cannot write ${BLOB}")
  endif()
  file(SIZE "${BLOB}.tmp" written)
  if(NOT written EQUAL blob_size)
    message(FATAL_ERROR "embed: ${BLOB} holds ${written} bytes, not ${blob_size}")
  endif()
  file(COPY_FILE "${BLOB}.tmp" "${BLOB}" ONLY_IF_DIFFERENT)
  file(REMOVE "${BLOB}.tmp")
endif()

set(content "// Generated from ${DIR}; do not edit.\n#include \"${HEADER}\"\n\n${asm}\nnamespace ${NAMESPACE} {\n\nconst fenwyr::shell::AssetTree& ${FUNCTION}() {\n  static const fenwyr::shell::AssetTree tree({\n${table}  });\n  return tree;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

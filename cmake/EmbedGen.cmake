# Writes OUT: the files under DIR as an AssetTree (see Embed.cmake). The bytes are pulled in by the
# assembler (.incbin), so large bundles compile fast; each file's SHA-256 is written beside it so
# the source changes, and is recompiled, whenever a file does.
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

set(asm "")
set(table "")
set(index 0)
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
  set(sym "${SYMBOL}_${index}")
  string(APPEND asm
    "// ${rel} sha256:${sha}\n"
    "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${path}\\\"\\n.byte 0\\n.previous\\n\");\n"
    "extern \"C\" const unsigned char ${sym}[];\n")
  string(APPEND table "      {\"/${rel}\", \"${mime}\", ${sym}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from ${DIR}; do not edit.\n#include \"${HEADER}\"\n\n${asm}\nnamespace ${NAMESPACE} {\n\nconst fenwyr::shell::AssetTree& ${FUNCTION}() {\n  static const fenwyr::shell::AssetTree tree({\n${table}  });\n  return tree;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

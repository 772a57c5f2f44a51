# fenwyr_embed_directory(<target> DIR <dir> HEADER <header> NAMESPACE <ns> FUNCTION <fn>
#                        [DEPENDS <targets>...])
# A static library whose generated source defines `const fenwyr::shell::AssetTree& <ns>::<fn>()`
# over every file under <dir> (bytes and MIME types compiled in). The source is regenerated on
# every build (the directory may be another target's output) and rewritten only when a file's
# name or content changed, so unchanged trees cost nothing.
function(fenwyr_embed_directory target)
  cmake_parse_arguments(A "" "DIR;HEADER;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cc)
  add_custom_target(${target}_gen
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DOUT=${out} -DHEADER=${A_HEADER}
            -DNAMESPACE=${A_NAMESPACE} -DFUNCTION=${A_FUNCTION} -DSYMBOL=${target}
            -P ${FENWYR_ROOT}/cmake/EmbedGen.cmake
    BYPRODUCTS ${out}
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  if(A_DEPENDS)
    add_dependencies(${target}_gen ${A_DEPENDS})
  endif()
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${FENWYR_ROOT})
  target_link_libraries(${target} PUBLIC fenwyr_shell)
  add_dependencies(${target} ${target}_gen)
endfunction()

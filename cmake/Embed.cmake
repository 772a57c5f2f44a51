# fenwyr_embed_directory(<target> DIR <dir> HEADER <header> NAMESPACE <ns> FUNCTION <fn>
#                        [OUTSIDE_IMAGE] [DEPENDS <targets>...])
# A static library whose generated source defines `const fenwyr::shell::AssetTree& <ns>::<fn>()`
# over every file under <dir> (bytes and MIME types compiled in). The source is regenerated on
# every build (the directory may be another target's output) and rewritten only when a file's
# name or content changed, so unchanged trees cost nothing.
# OUTSIDE_IMAGE: the bytes go into a section of the executable that is not loaded (added by
# fenwyr_embed_attach), read from the file when a file is served, so that none of them stays mapped
# in the process. One such tree per executable.
function(fenwyr_embed_directory target)
  cmake_parse_arguments(A "OUTSIDE_IMAGE" "DIR;HEADER;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cc)
  set(blob "")
  if(A_OUTSIDE_IMAGE)
    set(blob ${CMAKE_CURRENT_BINARY_DIR}/${target}.blob)
  endif()
  add_custom_target(${target}_gen
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DOUT=${out} -DHEADER=${A_HEADER}
            -DNAMESPACE=${A_NAMESPACE} -DFUNCTION=${A_FUNCTION} -DSYMBOL=${target} -DBLOB=${blob}
            -P ${FENWYR_ROOT}/cmake/EmbedGen.cmake
    BYPRODUCTS ${out} ${blob}
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  if(A_DEPENDS)
    add_dependencies(${target}_gen ${A_DEPENDS})
  endif()
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${FENWYR_ROOT})
  target_link_libraries(${target} PUBLIC fenwyr_shell)
  add_dependencies(${target} ${target}_gen)
  set_target_properties(${target} PROPERTIES FENWYR_EMBED_BLOB "${blob}")
endfunction()

# fenwyr_embed_attach(<executable> <embed target>): links an OUTSIDE_IMAGE tree into the executable
# and adds its bytes as the section the tree is read from (shell::kInterfaceSection).
function(fenwyr_embed_attach exe target)
  get_target_property(blob ${target} FENWYR_EMBED_BLOB)
  if(NOT blob)
    message(FATAL_ERROR "fenwyr_embed_attach: ${target} is not embedded OUTSIDE_IMAGE")
  endif()
  target_link_libraries(${exe} PRIVATE ${target})
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${blob})
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section .fenwyr_interface=${blob}
      --set-section-flags .fenwyr_interface=noload,readonly $<TARGET_FILE:${exe}>
    VERBATIM)
endfunction()

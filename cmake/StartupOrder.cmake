# The code the client's start runs (cmake/startup-order.txt, made by scripts/startup-order.sh) laid
# out side by side ahead of the rest: the code resident once the first window has settled (what
# start-up touches, and the 64 KiB the kernel maps around each page it faults in) falls from 6 MB
# to 2.2 MB (bench/startup/run.sh). GNU ld (which links the executable, cmake/Main.cmake) takes the
# list as an output section inserted before the default script's .text. Without the list, or with
# the option off, the default layout.
option(FENWYR_STARTUP_ORDER "Lay out the code the client's start runs together" ON)
set(fenwyr_order_list ${FENWYR_ROOT}/cmake/startup-order.txt)
if(FENWYR_STARTUP_ORDER AND EXISTS ${fenwyr_order_list})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fenwyr_order_list})
  file(STRINGS ${fenwyr_order_list} fenwyr_order REGEX "^[^#]")
  list(JOIN fenwyr_order "\n    " fenwyr_order)
  set(fenwyr_order_script ${CMAKE_BINARY_DIR}/startup-order.ld)
  # Rewritten only when the list changed, so that a configure run relinks nothing.
  file(WRITE ${fenwyr_order_script}.tmp
    "SECTIONS\n{\n  .text.ordered :\n  {\n    ${fenwyr_order}\n  }\n}\nINSERT BEFORE .text;\n")
  file(COPY_FILE ${fenwyr_order_script}.tmp ${fenwyr_order_script} ONLY_IF_DIFFERENT)
  file(REMOVE ${fenwyr_order_script}.tmp)
  target_link_options(fenwyr PRIVATE -Wl,-T,${fenwyr_order_script})
  set_property(TARGET fenwyr APPEND PROPERTY LINK_DEPENDS ${fenwyr_order_script})
endif()

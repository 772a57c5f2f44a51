// The reaper's image (reaper_image_main.cc) as read-only data of the client.
  .section .rodata.fenwyr_reaper_image,"a"
  .balign 16
  .globl fenwyr_reaper_image_start
fenwyr_reaper_image_start:
  .incbin FENWYR_REAPER_IMAGE
  .globl fenwyr_reaper_image_end
fenwyr_reaper_image_end:
  .section .note.GNU-stack,"",@progbits

// Included ahead of every source of the client's own libraries (cmake/Fenwyr.cmake), so that each
// object carries two empty functions aligned to 2 KiB, one in the code's main part and one in its
// cold part: the room the link leaves in front of them takes up what an edit adds to or removes
// from the code before them. A small change in one source then moves no code of other objects.
// Without them every function after a change moves, every call into those functions and every
// unwind record changes, and an update between two releases (the feed cuts the executable into
// content-defined chunks of about 1 MiB) fetches nearly the whole executable.
#pragma once

__attribute__((used, retain, aligned(2048), section(".text.fenwyr_anchor"))) static void
fenwyr_text_anchor(void) {}
__attribute__((used, retain, aligned(2048), section(".text.unlikely.fenwyr_anchor"))) static void
fenwyr_text_anchor_cold(void) {}

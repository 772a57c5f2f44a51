// Included ahead of every source of the client's own libraries (cmake/Fenwyr.cmake), so that each
// object carries two empty functions aligned to 2 KiB, one in the code's main part and one in its
// cold part, and its read-only data starts at a 2 KiB boundary: the room the link leaves in front
// of each takes up what an edit adds to or removes from the object before it. A small change in
// one source then moves no code or data of other objects.
// Without them every function after a change moves, every call into those functions and every
// unwind record changes, and an update between two releases (the feed cuts the executable into
// content-defined chunks of about 1 MiB) fetches nearly the whole executable. Strings likewise:
// merged across all objects (which the build turns off for these sources, -fno-merge-constants),
// one text made longer moves every string after it and every reference to them.
#pragma once

__attribute__((used, retain, aligned(2048), section(".text.fenwyr_anchor"))) static void
fenwyr_text_anchor(void) {}
__attribute__((used, retain, aligned(2048), section(".text.unlikely.fenwyr_anchor"))) static void
fenwyr_text_anchor_cold(void) {}
// The object's .rodata (its strings, constants and tables) as one section aligned like the code.
__asm__(".pushsection .rodata\n\t.balign 2048\n\t.popsection");

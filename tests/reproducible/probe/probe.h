#pragma once

#include <cstdio>

// Inline in a header, so that its line table names the header's folder too.
inline int Where(const char* file) { return std::puts(file); }

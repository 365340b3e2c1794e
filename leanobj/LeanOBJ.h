// LeanOBJ: loads a Wavefront OBJ file into a store of lines, rewriting every
// geometric vertex line ("v x y z") with its coordinates scaled, and writes the
// store back out under a one-line header comment. Every other line passes
// through byte for byte.
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
#define LEANOBJ_API
#else
#define LEANOBJ_API __attribute__((visibility("default")))
#endif

// The line store: one element per line, without its line end. Filled by
// LeanReadOBJ, emptied by a successful LeanWriteOBJ.
LEANOBJ_API extern std::vector<std::string> inOBJ;

// Empties the store, then loads the file at `path` into it: the header line,
// then every line of the file, vertex lines rewritten with `scale`. Returns
// false (store empty) when the file cannot be opened or read.
LEANOBJ_API bool LeanReadOBJ(const char* path, float scale);

// Writes every stored line and a line end to `path`, then empties the store.
// Returns false, keeping the store, when the store is empty or the file cannot
// be opened or fully written. An existing file is replaced only once the new
// content is complete.
LEANOBJ_API bool LeanWriteOBJ(const char* path);

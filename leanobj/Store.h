// The line store's companions inside the library: what guards it, and the
// reader and writer that fill and write it under either line-end rule (the
// exported LeanReadOBJ and LeanWriteOBJ are these with the platform's rule).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "file/Files.h"
#include "line/LineSplitter.h"

namespace leanobj {

// Held for the whole of every exported call that uses the store, so calls
// from several host threads run one after another and each sees the store
// as a lone call would.
extern std::mutex store_mutex;

// Whether code outside the library can see the store: only the Unix builds
// export it.
#if defined(_WIN32)
inline constexpr bool kStoreIsVisible = false;
#else
inline constexpr bool kStoreIsVisible = true;
#endif

// A line store: one element per line, without its line end. The
// library's own is inOBJ; these work on whichever they are given.
using LineStore = std::vector<std::string>;

// Empties the store, then loads the file at `path`: the header line, then
// every line, vertex lines rewritten with `scale`. False (store empty) when
// the file cannot be opened or read to its end, memory runs out, or it is
// not the `expected` file (when given).
bool ReadOBJ(LineStore& store, const char* path, float scale, LineEnds ends,
             const FileIdentity* expected = nullptr);

// Writes every stored line and a line end to `path`, replacing an existing
// file only once the new content is complete, then empties the store.
// False, keeping the store, when it is empty or the file cannot be written.
bool WriteOBJ(LineStore& store, const char* path, LineEnds ends);

}  // namespace leanobj

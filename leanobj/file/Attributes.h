// A new file's share of an old one's metadata on Unix: its extended
// attributes (a POSIX access list among them on Linux) and its inode flags.
#pragma once

namespace leanobj {
namespace output {

// What giving a new file the old one's metadata came to.
enum class Carried {
  kYes,
  kCannot,  // not the caller's to give (a group, an attribute): in place
  kFailed,  // an error (no space, a failing disk): the output is refused
};

// What the error `error` of giving it means: not the caller's to give, or a
// failure.
Carried CarriedFor(int error);

// Gives the new file `to` (still empty: copy on write is set only then) the
// old file `from`'s inode flags that its owner may set (Linux).
Carried CarryFlags(int from, int to);

// Gives the new file `to` exactly the extended attributes of the old file
// `from`: the access list alone when `access_list`, every other one when
// not.
Carried CarryAttributes(int from, int to, bool access_list);

}  // namespace output
}  // namespace leanobj

// A new file's share of an old one's metadata on Unix: its extended
// attributes (a POSIX access list among them on Linux) and its inode flags.
#pragma once

#include <string>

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

// The old file's access list as CarryAttributes found it, and whether the
// new file had one of its own: what GiveAccessList needs, so that neither
// file's attributes are listed twice.
struct AccessLists {
  bool old_has = false;
  std::string old_value;
  bool new_has = false;
};

// Gives the new file `to` exactly the extended attributes of the old file
// `from` but the access list, which it reads into `access` for later.
Carried CarryAttributes(int from, int to, AccessLists& access);

// Gives the new file `to` the old file's access list as `access` holds it,
// or takes its own away where the old file had none.
Carried GiveAccessList(int to, const AccessLists& access);

}  // namespace output
}  // namespace leanobj

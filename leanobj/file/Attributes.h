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

// Whether the new file had an access list of its own (its folder's
// default one) when CarryAttributes listed its attributes: what
// GiveAccessList needs, so that the new file's attributes are listed once.
struct AccessLists {
  bool new_has = false;
};

// Gives the new file `to` exactly the extended attributes of the old file
// `from` but the access list, and notes in `access` whether `to` has one.
Carried CarryAttributes(int from, int to, AccessLists& access);

// Gives the new file `to` the access list the old file `from` has now, or
// takes its own away where the old file has none. Read only now: a list
// the old file's owner changed or took away while the output was written
// stays so, where one read before the first byte would give it back.
Carried GiveAccessList(int from, int to, const AccessLists& access);

}  // namespace output
}  // namespace leanobj

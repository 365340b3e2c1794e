#include "Attributes.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#elif defined(__APPLE__)
// The system library's extended attribute calls, for a set of macOS
// headers that leaves out their header.
extern "C" {
ssize_t flistxattr(int, char*, size_t, int);
ssize_t fgetxattr(int, const char*, void*, size_t, uint32_t, int);
int fsetxattr(int, const char*, const void*, size_t, uint32_t, int);
int fremovexattr(int, const char*, int);
}
#endif

namespace leanobj {
namespace output {

namespace {

// A file's extended attributes, by descriptor.
#if defined(__APPLE__)
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size, 0);
}
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size, 0, 0);
}
int SetAttribute(int fd, const char* name, const void* value,
                 std::size_t size) {
  return fsetxattr(fd, name, value, size, 0, 0);
}
int RemoveAttribute(int fd, const char* name) {
  return fremovexattr(fd, name, 0);
}
#else
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size);
}
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size);
}
int SetAttribute(int fd, const char* name, const void* value,
                 std::size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}
int RemoveAttribute(int fd, const char* name) { return fremovexattr(fd, name); }
#endif

}  // namespace

Carried CarriedFor(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP ||
                 error == EOPNOTSUPP || error == ENOTTY
             ? Carried::kCannot
             : Carried::kFailed;
}

#if defined(__linux__)
// The access list is carried with the mode, last: both decide who may read.
constexpr const char* kAccessList = "system.posix_acl_access";

// The inode flags a file's owner may set that a replacement keeps: no
// dump, no access times, synchronous writes, compression, no copy on write.
constexpr int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL |
                              FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

// Gives the new file `to` (still empty: copy on write is set only then) the
// old file's carried flags.
// The flags as the kernel reads and writes them: an int, though the
// request's number says a long (tools that check the request's size, as
// valgrind does, then look at a long's bytes: all of them are set).
namespace {
union InodeFlags {
  int flags;
  long as_named;
};
}  // namespace

Carried CarryFlags(int from, int to) {
  InodeFlags old_flags{}, new_flags{}, wanted{};
  // A file system that keeps no flags has none to carry.
  if (ioctl(from, FS_IOC_GETFLAGS, &old_flags.flags) != 0) return Carried::kYes;
  if (ioctl(to, FS_IOC_GETFLAGS, &new_flags.flags) != 0)
    return CarriedFor(errno);
  wanted.flags = (new_flags.flags & ~kCarriedFlags) |
                 (old_flags.flags & kCarriedFlags);
  if (wanted.flags == new_flags.flags) return Carried::kYes;
  return ioctl(to, FS_IOC_SETFLAGS, &wanted.flags) == 0 ? Carried::kYes
                                                        : CarriedFor(errno);
}
#else
constexpr const char* kAccessList = "";
Carried CarryFlags(int, int) { return Carried::kYes; }
#endif

namespace {

// Every attribute name of the file `fd`, one NUL-terminated name after
// another; none where the file system keeps none.
bool AttributeNames(int fd, std::string& names) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ListAttributes(fd, nullptr, 0);
    if (size < 0) {
      names.clear();
      return errno == ENOTSUP || errno == EOPNOTSUPP;
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = ListAttributes(fd, &names[0], names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: ask again
  }
  return false;
}

bool AttributeValue(int fd, const char* name, std::string& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = GetAttribute(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = GetAttribute(fd, name, &value[0], value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// Calls `each` with every name of a list of NUL-terminated names; stops at
// the first result other than kYes.
template <class Each>
Carried ForEachName(const std::string& names, Each&& each) {
  for (std::size_t at = 0; at < names.size();
       at += std::strlen(names.c_str() + at) + 1) {
    const Carried result = each(names.c_str() + at);
    if (result != Carried::kYes) return result;
  }
  return Carried::kYes;
}

}  // namespace

Carried CarryAttributes(int from, int to, AccessLists& access) {
  std::string old_names, new_names, value, present;
  if (!AttributeNames(from, old_names) || !AttributeNames(to, new_names))
    return Carried::kFailed;
  const auto is_access_list = [](const char* name) {
    return std::strcmp(name, kAccessList) == 0;
  };
  const Carried removed = ForEachName(new_names, [&](const char* name) {
    if (is_access_list(name)) {
      access.new_has = true;
      return Carried::kYes;
    }
    bool kept = false;
    ForEachName(old_names, [&](const char* old_name) {
      kept = kept || std::strcmp(name, old_name) == 0;
      return Carried::kYes;
    });
    return kept || RemoveAttribute(to, name) == 0 ? Carried::kYes
                                                  : CarriedFor(errno);
  });
  if (removed != Carried::kYes) return removed;
  return ForEachName(old_names, [&](const char* name) {
    if (is_access_list(name)) return Carried::kYes;  // GiveAccessList's
    if (!AttributeValue(from, name, value)) return Carried::kFailed;
    if (AttributeValue(to, name, present) && present == value)
      return Carried::kYes;
    return SetAttribute(to, name, value.data(), value.size()) == 0
               ? Carried::kYes
               : CarriedFor(errno);
  });
}

Carried GiveAccessList(int from, int to, const AccessLists& access) {
  // Elsewhere the access lists are not extended attributes.
  if (kAccessList[0] == '\0') return Carried::kYes;
  std::string value, present;
  if (!AttributeValue(from, kAccessList, value)) {
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      return Carried::kFailed;
    return !access.new_has || RemoveAttribute(to, kAccessList) == 0
               ? Carried::kYes
               : CarriedFor(errno);
  }
  if (access.new_has && AttributeValue(to, kAccessList, present) &&
      present == value)
    return Carried::kYes;
  return SetAttribute(to, kAccessList, value.data(), value.size()) == 0
             ? Carried::kYes
             : CarriedFor(errno);
}

}  // namespace output
}  // namespace leanobj

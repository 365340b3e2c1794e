// The file handling's Windows half (FilesPlatform.h).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "FilesPlatform.h"
#include "WindowsErrors.h"

namespace leanobj {

namespace files {

namespace {

// Where the allocation is not to be had (Wine's answers
// ERROR_CALL_NOT_IMPLEMENTED), the file is grown to its new size, the old
// content kept, and the writing starts where it stood. SetEndOfFile "sets
// the physical file size for the specified file to the current position of
// the file pointer": a disk without the room fails it (under Wine, so does
// a file size limit), as it may any other error that the writes would meet.
bool GrowToSize(HANDLE handle, std::uint64_t size) {
  LARGE_INTEGER start, end, zero;
  zero.QuadPart = 0;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(handle, zero, &start, FILE_CURRENT) == 0 ||
      SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) == 0) {
    errno = ErrnoOfSystemError(GetLastError());
    return false;
  }
  const bool grown = SetEndOfFile(handle) != 0;
  // The disk's refusal, as the writes would have met it.
  if (!grown) errno = ErrnoOfSystemError(GetLastError());
  return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != 0 && grown;
}

}  // namespace

int OpenForReading(const char* path, bool) {
  const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  // The runtime refuses a folder as it refuses a file it may not read.
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      errno = EISDIR;
  }
  return fd;
}

bool Block(int) { return true; }

std::FILE* StreamOf(int fd, const char* mode) { return _fdopen(fd, mode); }
void CloseDescriptor(int fd) { _close(fd); }

int SignalOfWrites(int) { return 0; }
int SignalOfFileWrites() { return 0; }

// Deleted when closed, never shared while open.
int OpenSpillFile() {
  char folder[MAX_PATH + 1];
  const DWORD size = GetTempPathA(sizeof folder, folder);
  char name[MAX_PATH + 1];
  if (size == 0 || size >= sizeof folder ||
      GetTempFileNameA(folder, "cvl", 0, name) == 0)
    return -1;
  const HANDLE handle = CreateFileA(
      name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DeleteFileA(name);
    return -1;
  }
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

bool Identify(int fd, FileIdentity& identity) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      GetFileInformationByHandle(handle, &info) == 0)
    return true;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode =
      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
      info.nFileIndexLow;
  identity.regular = true;
  identity.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                  info.nFileSizeLow;
  return true;
}

// The rename does not write a new file out on Windows.
bool FlushesAtRenameOver(std::FILE*) { return false; }
void StartWriteback(std::FILE*, std::uint64_t, std::uint64_t) {}

bool ReserveRoom(int fd, std::uint64_t size) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER length;
  if (GetFileSizeEx(handle, &length) == 0) {
    errno = ErrnoOfSystemError(GetLastError());
    return false;
  }
  if (size <= static_cast<std::uint64_t>(length.QuadPart)) return true;
  // An allocation below the file's size would cut it: only ever grown.
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                 sizeof allocation) != 0)
    return true;
  if (ErrnoOfSystemError(GetLastError()) == ENOSPC) {
    errno = ENOSPC;
    return false;
  }
  return GrowToSize(handle, size);
}

bool CutAt(int fd, std::uint64_t size) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) == 0 ||
      SetEndOfFile(handle) == 0) {
    errno = ErrnoOfSystemError(GetLastError());
    return false;
  }
  return true;
}

}  // namespace files

std::uint64_t SizeOf(std::FILE* file) {
  const long long size = _filelengthi64(_fileno(file));
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

bool RemoveFile(const char* path) { return std::remove(path) == 0; }

bool TellFile(std::FILE* input, std::int64_t& offset) {
  offset = _ftelli64(input);
  return offset >= 0;
}

bool SeekFile(std::FILE* input, std::int64_t offset) {
  return _fseeki64(input, offset, SEEK_SET) == 0;
}

}  // namespace leanobj

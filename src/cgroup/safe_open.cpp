// safe_open.cpp: kernel files opened without following another process's
// symlinks, checked before use, and read with a cap.

#include "safe_open.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "descriptor.hpp"

namespace utilization_monitor_detail {

namespace {

// Debian 12's glibc has no openat2() wrapper; the kernel has had the call
// since 5.6. ENOSYS (an older kernel, or a seccomp filter that refuses it)
// is remembered, and the component walk does the same job.
std::atomic<bool> openat2Missing(false);

int openat2Beneath(int directory, const char* path, int flags) {
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename or mount raced the walk. A few tries, not a loop
    // the other process can keep spinning.
    int tries = 0;
    do {
      fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 8);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    openat2Missing.store(true, std::memory_order_relaxed);
  }
  return openByComponents(directory, path, flags);
}

}  // namespace

int openByComponents(int directory, const char* path, int flags) {
  // One component at a time, none of them followed if a symlink.
  int current = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  const char* at = path;
  for (;;) {
    while (*at == '/') ++at;
    const char* end = at;
    while (*end != '\0' && *end != '/') ++end;
    const char* next = end;
    while (*next == '/') ++next;
    const bool last = *next == '\0';
    const std::string name(at, end);
    if (name == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    if (name.empty() || name == ".") {
      if (last) return current;
      at = next;
      continue;
    }
    const int fd = ::openat(current, name.c_str(),
                            (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW |
                                O_CLOEXEC);
    const int error = errno;
    ::close(current);
    if (fd < 0) {
      errno = error;
      return -1;
    }
    if (last) return fd;
    // O_PATH|O_NOFOLLOW opens a symlink itself rather than failing.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
    current = fd;
    at = next;
  }
}

namespace {

bool onKind(int fd, FileSystemKind kind) {
  if (kind == AnyFileSystem) return true;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  const bool cgroup =
      fs.f_type == CGROUP_SUPER_MAGIC || fs.f_type == CGROUP2_SUPER_MAGIC;
  if (kind == CgroupFileSystem) return cgroup;
  return cgroup || fs.f_type == PROC_SUPER_MAGIC;
}

// `path` split where it is to be walked without following symlinks: the
// part before is opened as any path is.
void splitTrusted(const std::string& path, std::string& anchor,
                  std::string& rest, bool& other) {
  std::size_t length = 0;
  other = throughOtherRoot(path, length);
  if (!other) {
    const std::string::size_type slash = path.rfind('/');
    length = slash == std::string::npos ? 0 : slash;
    if (length == 0 && slash == 0) length = 1;  // "/name": the anchor is "/"
  }
  anchor = length == 0 ? std::string(".") : path.substr(0, length);
  rest = path.substr(length);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
}

// `path`'s final object as an O_PATH descriptor, walked as the header
// says; `directoryOnly` demands a directory.
int openPathDescriptor(const std::string& path, bool directoryOnly,
                       bool& other) {
  std::string anchor;
  std::string rest;
  splitTrusted(path, anchor, rest, other);
  Descriptor base(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return -1;
  if (rest.empty()) {
    if (!directoryOnly) {
      errno = EINVAL;
      return -1;
    }
    return ::fcntl(base.get(), F_DUPFD_CLOEXEC, 0);
  }
  return openat2Beneath(base.get(), rest.c_str(),
                        O_PATH | (directoryOnly ? O_DIRECTORY : 0));
}

// The O_PATH descriptor `pathFd` of a checked regular file opened for
// `access`: through this process's own fd directory, the one way to open
// the very object an O_PATH descriptor holds. A FIFO or a device is thus
// never opened at all.
int reopen(int pathFd, int access, FileSystemKind kind) {
  struct stat before;
  if (::fstat(pathFd, &before) != 0) return -1;
  if (!S_ISREG(before.st_mode) || !onKind(pathFd, kind)) {
    errno = EINVAL;
    return -1;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
  const int fd = ::open(self, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat after;
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      !onKind(fd, kind)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

bool throughOtherRoot(const std::string& path, std::size_t& anchorLength) {
  static const char kProc[] = "/proc/";
  const std::size_t n = sizeof kProc - 1;
  if (path.compare(0, n, kProc) != 0) return false;
  std::size_t at = n;
  while (at < path.size() && path[at] >= '0' && path[at] <= '9') ++at;
  if (at == n || path.compare(at, 5, "/root") != 0) return false;
  at += 5;
  if (at != path.size() && path[at] != '/') return false;
  anchorLength = at;
  return true;
}

int openDirectory(const std::string& path, FileSystemKind kind) {
  bool other = false;
  const int fd = openPathDescriptor(path, true, other);
  if (fd < 0) return -1;
  if (!onKind(fd, kind)) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

int openFileAt(int directory, const char* name, int access,
               FileSystemKind kind) {
  if (std::strchr(name, '/') != NULL || std::strcmp(name, "..") == 0) {
    errno = EINVAL;
    return -1;
  }
  Descriptor path(
      ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (path.get() < 0) return -1;
  return reopen(path.get(), access, kind);
}

int openKernelFile(const std::string& path, int access, FileSystemKind kind) {
  bool other = false;
  Descriptor file(openPathDescriptor(path, false, other));
  if (file.get() < 0) return -1;
  if (other) kind = CgroupFileSystem;
  return reopen(file.get(), access, kind);
}

bool hasEntry(int directory, const char* name) {
  struct stat st;
  return ::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool readCapped(int fd, std::vector<char>& buffer, std::size_t cap,
                std::size_t& size) {
  size = 0;
  if (buffer.size() < 512) buffer.resize(512);
  for (;;) {
    if (size == buffer.size()) {
      // One byte past the cap tells a file of exactly the cap from a longer.
      if (buffer.size() > cap) return false;
      std::size_t grown = buffer.size() * 2;
      if (grown > cap + 1) grown = cap + 1;
      buffer.resize(grown);
    }
    const ssize_t n = ::pread(fd, &buffer[size], buffer.size() - size,
                              static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      size = 0;
      return false;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > cap) {
    size = 0;
    errno = EFBIG;
    return false;
  }
  return true;
}

bool readProcText(const std::string& path, std::size_t maxBytes,
                  std::size_t maxLines, std::string& text) {
  text.clear();
  Descriptor fd(openKernelFile(path, O_RDONLY, AnyFileSystem));
  if (fd.get() < 0) return false;
  // seq_file texts: read() in large pieces, each of which the kernel fills
  // as far as whole records go.
  std::size_t size = 0;
  bool cut = false;
  std::size_t lines = 0;
  for (;;) {
    if (size >= maxBytes) {
      cut = true;
      break;
    }
    std::size_t want = maxBytes - size;
    if (want > 65536) want = 65536;
    text.resize(size + want);
    const ssize_t n = ::read(fd.get(), &text[size], want);
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return false;
    }
    if (n == 0) break;
    const char* at = text.data() + size;
    const char* const end = at + n;
    size += static_cast<std::size_t>(n);
    while (at < end) {
      const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
      if (nl == NULL) break;
      at = static_cast<const char*>(nl) + 1;
      if (++lines == maxLines) {
        size = static_cast<std::size_t>(at - text.data());
        cut = true;
        break;
      }
    }
    if (cut) break;
  }
  text.resize(size);
  if (cut) {
    // A line the cap cut in two is not a line the kernel wrote.
    const std::string::size_type nl = text.rfind('\n');
    text.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return true;
}

}  // namespace utilization_monitor_detail

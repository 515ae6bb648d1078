// safe_open.hpp: opening and reading the kernel files of cgroupfs and procfs
// that another process may rearrange: its cgroup directories and their
// files, reached through /proc/PID/root, and its mountinfo. No symlink is
// followed where that process's tree begins, nothing but a regular file of
// the expected filesystem is read or written, nothing blocks, and every
// read is capped. Internal to the library: not installed.
//
// Where a path stops being this process's: after "/proc/PID/root" the tree
// is the other process's, and every component is walked without following
// a symlink; any other path is this process's own (its mounts are root's
// to change), and only its last component is refused as a symlink. Only a
// path through another root must be on cgroupfs to be read (tests stage
// this process's own files as bind-mounted regular files of tmpfs); a
// pressure trigger is written only to a file of cgroupfs or procfs.

#ifndef UTILIZATION_MONITOR_SAFE_OPEN_HPP_
#define UTILIZATION_MONITOR_SAFE_OPEN_HPP_

#include <cstddef>
#include <string>
#include <vector>

namespace utilization_monitor_detail {

// The filesystem an opened file (or directory) must be on.
enum FileSystemKind {
  AnyFileSystem,     // this process's own files: a regular file is enough
  CgroupFileSystem,  // cgroup v1 or v2
  KernelFileSystem   // cgroupfs or procfs: where a pressure trigger may go
};

// The largest cgroupfs or procfs file read: these are a few hundred bytes,
// the longest a cpuset list of a big host with holes in it ("0,2,4,...,"
// over 4096 CPUs is 20 KiB) or a cpu.stat with every key. A file longer
// than this is not read (a read fails), so /dev/zero costs no memory.
const std::size_t kKernelFileCap = 64 * 1024;
// mountinfo: 2 MiB and 16384 lines, far above a host's few thousand mounts,
// well below what 30,000 stacked mounts cost the kernel to print. Mounts
// past the cap are not looked at; cgroup hierarchies are mounted at boot,
// near the start.
const std::size_t kMountinfoCap = 2 * 1024 * 1024;
const std::size_t kMountinfoLines = 16384;
// /proc/PID/cgroup: a line for each of at most a few dozen hierarchies,
// each a path of at most PATH_MAX.
const std::size_t kProcCgroupCap = 256 * 1024;
const std::size_t kProcCgroupLines = 256;

// True when `path` runs through another process's root ("/proc/N/root"),
// with the length of that prefix in `anchorLength`.
bool throughOtherRoot(const std::string& path, std::size_t& anchorLength);

// The directory `path` as an O_PATH descriptor, walked as above; with
// `kind` CgroupFileSystem, it must be on cgroupfs. -1 with errno set
// (ENOTDIR: not a directory; EXDEV: not on cgroupfs; ELOOP or ENOTDIR: a
// symlink on the way; EMFILE as the kernel said).
int openDirectory(const std::string& path, FileSystemKind kind);

// File `name` (one component) of the directory descriptor `directory`,
// never through a symlink, opened with `access` (O_RDONLY or O_RDWR) and
// O_NONBLOCK|O_NOCTTY|O_CLOEXEC, and kept only when fstat and fstatfs of
// the descriptor show a regular file on `kind`. A FIFO, a device, a
// directory or a file of another filesystem is closed before any read or
// write; -1 with errno set (EINVAL for the wrong kind of file).
int openFileAt(int directory, const char* name, int access,
               FileSystemKind kind);
// The same for a whole path, walked as above; a path through another
// root must be on cgroupfs whatever `kind` says.
int openKernelFile(const std::string& path, int access, FileSystemKind kind);

// `path` (relative) below `directory`, opened with `flags` one component
// at a time with O_NOFOLLOW, ".." refused (EXDEV), a symlink on the way
// ENOTDIR, a symlink last ELOOP: what the walks do where openat2() is
// missing. A symlink as the
// last component opens as itself under O_PATH, which the callers refuse.
int openByComponents(int directory, const char* path, int flags);

// Whether `name` is an entry of `directory`, a symlink or not.
bool hasEntry(int directory, const char* name);

// From offset 0 to end of file into `buffer` (grown up to `cap` bytes):
// false when a read fails or the file is longer than `cap`. `size` is the
// length read. For descriptors that openFileAt accepted.
bool readCapped(int fd, std::vector<char>& buffer, std::size_t cap,
                std::size_t& size);

// A procfs text read whole (mountinfo, /proc/PID/cgroup), opened as
// openKernelFile does with AnyFileSystem: at most `maxBytes` and
// `maxLines`; where a cap cuts the text, the cut line is left out. False
// when it cannot be opened or read.
bool readProcText(const std::string& path, std::size_t maxBytes,
                  std::size_t maxLines, std::string& text);

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_SAFE_OPEN_HPP_

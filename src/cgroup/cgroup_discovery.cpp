// cgroup_discovery.cpp: a process's cgroups from /proc/PID/cgroup and the
// mountinfo of this process or of that one.

#include "cgroup_discovery.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "safe_open.hpp"
#include "stat_snapshot.hpp"

namespace utilization_monitor_detail {

namespace {

// Fields split at single spaces, as mountinfo writes them.
void splitFields(const char* begin, const char* end,
                 std::vector<std::string>& fields) {
  // One vector serves all lines of parseMountinfo, so the fields of the line before must go first.
  fields.clear();
  const char* at = begin;
  while (at < end) {
    while (at < end && *at == ' ') ++at;
    // Blanks at the end of the line would otherwise add an empty last field and shift the counts
    // that parseMountinfo tests.
    if (at == end) break;
    const char* start = at;
    while (at < end && *at != ' ') ++at;
    fields.push_back(std::string(start, at));
  }
}

void splitAt(const std::string& text, char separator,
             std::vector<std::string>& parts) {
  // Unlike splitFields, empty parts are kept: "cpu,,cpuset" gives three parts, and an empty text
  // gives one empty part.
  parts.clear();
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type at = text.find(separator, start);
    // At the last part `at` is npos, and npos minus `start` still exceeds what is left, so substr
    // takes the rest. "cpu,cpuacct" gives "cpu" from 0 to 3, then "cpuacct" from 4 on.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return;
    start = at + 1;
  }
}

// mountinfo escapes blank, tab, newline and backslash as \ooo.
std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    // All three digits must be there, and the first stops at 3 so that the value fits a byte: \377
    // is 3*64 + 7*8 + 7 = 255. A backslash that starts no such escape is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a blank.
      out += static_cast<char>((text[i + 1] - '0') * 64 +
                               (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      // The three digits are used up; the loop's own increment steps past the backslash.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& names, const char* name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The whole name must match, so "cpu" is not found in a list that has only "cpuacct" and
    // "cpuset".
    if (names[i] == name) return true;
  }
  return false;
}

// Whether `directory` opens as a directory, walked as safe_open.hpp says,
// and is on cgroupfs where `kind` asks for it.
bool isDirectoryOn(const std::string& directory, FileSystemKind kind) {
  // The open is the test itself; the descriptor is closed again, and hasFile later opens the
  // directory anew by its path.
  const int fd = openDirectory(directory, kind);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A path component "..": the kernel writes a cgroup outside the reader's
// namespace root as "/../name", and no cgroup may be called "..".
bool climbsOut(const std::string& path) {
  std::string::size_type at = 0;
  while (at < path.size()) {
    const std::string::size_type next = path.find('/', at);
    const std::string::size_type end =
        next == std::string::npos ? path.size() : next;
    // Only a whole component counts. In "/../x" the first component is empty and the second, from
    // 1 to 3, is ".."; a name such as "a..b" passes.
    if (path.compare(at, end - at, "..") == 0) return true;
    at = end + 1;
  }
  return false;
}

// The first mount of the hierarchy (v1 with `controller`, or v2 when it is
// null) that holds the membership's cgroup as a directory.
CgroupLocation find(const std::vector<CgroupMount>& mounts,
                    const std::vector<CgroupMembership>& memberships,
                    const char* controller) {
  // Starts with version 0, which is what callers see as "not found" on each early or final return
  // below.
  CgroupLocation location;
  const CgroupMembership* member = NULL;
  for (std::size_t i = 0; i < memberships.size() && member == NULL; ++i) {
    const CgroupMembership& m = memberships[i];
    // A v1 line may name several controllers: "4:cpu,cpuacct:/a" answers both the search for "cpu"
    // and the one for "cpuacct". The first line that matches ends the search.
    if (controller == NULL ? m.version == 2
                           : m.version == 1 && contains(m.controllers, controller)) {
      member = &m;
    }
  }
  if (member == NULL) return location;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const CgroupMount& mount = mounts[i];
    // The membership test turned round: mounts of the other version, or without the controller,
    // are passed over.
    if (controller == NULL ? mount.version != 2
                           : mount.version != 1 ||
                                 !contains(mount.controllers, controller)) {
      continue;
    }
    std::string directory;
    // This mount may show another part of the tree; a later one can still hold the cgroup.
    if (!locateUnder(mount, member->path, directory)) continue;
    const FileSystemKind kind =
        mount.checkFilesystem ? CgroupFileSystem : AnyFileSystem;
    // A path that fits by its text may still not exist or not be on the filesystem asked for, so
    // the search goes on rather than fails.
    if (!isDirectoryOn(directory, kind)) continue;
    location.version = mount.version;
    // The kind goes with the location, so that later opens, such as the one in hasFile, apply the
    // same filesystem check.
    location.kind = kind;
    location.directory = directory;
    location.top = mount.mountPoint;
    return location;
  }
  return location;
}

// Whether `name` is in the location's directory (a symlink counts: it is
// there, and its read fails).
bool hasFile(const CgroupLocation& location, const char* name) {
  // The entry is looked up through the opened directory, under the location's own filesystem
  // check. A directory that has gone since find() counts as not having the file.
  const int fd = openDirectory(location.directory, location.kind);
  if (fd < 0) return false;
  const bool found = hasEntry(fd, name);
  ::close(fd);
  return found;
}

}  // namespace

void parseMountinfo(const char* begin, const char* end,
                    std::vector<CgroupMount>& mounts) {
  mounts.clear();
  std::vector<std::string> fields;
  const char* at = begin;
  const char* line;
  const char* lineEnd;
  while (nextLine(at, end, line, lineEnd)) {
    // id parent major:minor root mount-point options [optional...] - type
    // source super-options
    splitFields(line, lineEnd, fields);
    // Six fixed fields and the "-" make seven. The number of optional fields varies, so the type
    // is found from the separator, which can stand at index 6 at the earliest.
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The type and the source at least must follow the separator.
    if (dash + 2 >= fields.size()) continue;
    // Refers into `fields`, which must stay unchanged until this line is done with.
    const std::string& type = fields[dash + 1];
    CgroupMount mount;
    if (type == "cgroup2") {
      mount.version = 2;
    } else if (type == "cgroup") {
      mount.version = 1;
      // Only v1 needs the super-options, since its controllers are named there; a cgroup2 line
      // without them is kept.
      if (dash + 3 >= fields.size()) continue;
      std::vector<std::string> options;
      // "rw,cpu,cpuacct" leaves "cpu" and "cpuacct" as the controllers of this mount.
      splitAt(fields[dash + 3], ',', options);
      for (std::size_t i = 0; i < options.size(); ++i) {
        // Controllers are the bare words; "rw", "name=systemd" and the
        // like are not controllers a CPU figure needs, but harmless.
        if (options[i] != "rw" && options[i] != "ro" &&
            options[i].find('=') == std::string::npos) {
          mount.controllers.push_back(options[i]);
        }
      }
    } else {
      continue;
    }
    // Unescaping has to wait until after the split: "/my\040dir" is one field as written, but
    // would be two once the blank is restored.
    mount.root = unescape(fields[3]);
    mount.mountPoint = unescape(fields[4]);
    mounts.push_back(mount);
  }
}

void parseProcCgroup(const char* begin, const char* end,
                     std::vector<CgroupMembership>& memberships) {
  memberships.clear();
  const char* at = begin;
  const char* line;
  const char* lineEnd;
  while (nextLine(at, end, line, lineEnd)) {
    // hierarchy-id:controllers:path; the path may itself hold colons.
    const char* first =
        static_cast<const char*>(std::memchr(line, ':', lineEnd - line));
    // Only the first two colons separate. "4:cpu,cpuacct:/a:b" gives the id "4", the controllers
    // "cpu,cpuacct" and the path "/a:b".
    if (first == NULL) continue;
    const char* second = static_cast<const char*>(
        std::memchr(first + 1, ':', lineEnd - first - 1));
    if (second == NULL) continue;
    const std::string id(line, first);
    const std::string controllers(first + 1, second);
    CgroupMembership m;
    m.path.assign(second + 1, lineEnd);
    // locateUnder compares this path with the mount's root from the leading slash on, so a path
    // without one cannot be placed.
    if (m.path.empty() || m.path[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      m.version = 2;
    } else {
      // A v1 hierarchy without controllers could never answer find(), which asks by controller
      // name.
      if (controllers.empty()) continue;
      m.version = 1;
      // Named hierarchies such as "name=systemd" stay in this list, unlike in the mounts' lists;
      // no search asks for them.
      splitAt(controllers, ',', m.controllers);
    }
    memberships.push_back(m);
  }
}

bool locateUnder(const CgroupMount& mount, const std::string& membershipPath,
                 std::string& directory) {
  // Trailing slashes go so that the character at root.size() in the membership path can be tested
  // as the component boundary. A lone "/" is kept and handled apart.
  std::string root = mount.root;
  while (root.size() > 1 && root[root.size() - 1] == '/') root.erase(root.size() - 1);
  std::string rest;
  if (root == "/") {
    rest = membershipPath;
  } else if (membershipPath == root) {
    // The cgroup is the mounted subtree's own root, so its directory is the mount point.
    rest = "/";
  } else if (membershipPath.size() > root.size() &&
             membershipPath.compare(0, root.size(), root) == 0 &&
             membershipPath[root.size()] == '/') {
    // With root "/docker/ab" and path "/docker/ab/x" this leaves "/x". The slash test keeps
    // "/docker/abc" from passing as a child of "/docker/ab".
    rest = membershipPath.substr(root.size());
  } else {
    return false;
  }
  // Only the part past the root is tested: root "/../p" with path "/../p/q" leaves "/q", which
  // lies inside the mount even though both begin with "..".
  if (climbsOut(rest)) return false;
  directory = mount.mountPoint;
  if (rest != "/") {
    // `rest` brings its own leading slash, so one at the end of the mount point would double it.
    while (directory.size() > 1 && directory[directory.size() - 1] == '/') {
      directory.erase(directory.size() - 1);
    }
    directory += rest;
  }
  // The membership path may have ended in a slash too; the result has none unless it is "/"
  // itself.
  while (directory.size() > 1 && directory[directory.size() - 1] == '/') {
    directory.erase(directory.size() - 1);
  }
  return true;
}

std::string processCgroupPath(int pid) {
  if (pid == 0) return "/proc/self/cgroup";
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/cgroup", pid);
  return path;
}

TargetView processTargetView(int pid) {
  TargetView view;
  // The empty mountinfoPath makes the resolver skip the fallback.
  if (pid == 0) return view;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/mountinfo", pid);
  // Copied into the string before the buffer is used again for the root path.
  view.mountinfoPath = path;
  std::snprintf(path, sizeof path, "/proc/%d/root", pid);
  view.root = path;
  return view;
}

CgroupLocations resolveCgroups(const char* cgroupBegin, const char* cgroupEnd,
                               const char* mountinfoBegin,
                               const char* mountinfoEnd) {
  return resolveCgroups(cgroupBegin, cgroupEnd, mountinfoBegin, mountinfoEnd,
                        NULL, NULL, TargetView());
}

CgroupLocations resolveCgroups(const char* cgroupBegin, const char* cgroupEnd,
                               const char* mountinfoBegin,
                               const char* mountinfoEnd,
                               const char* targetMountinfoBegin,
                               const char* targetMountinfoEnd,
                               const TargetView& target) {
  std::vector<CgroupMount> mounts;
  std::vector<CgroupMembership> memberships;
  parseMountinfo(mountinfoBegin, mountinfoEnd, mounts);
  parseProcCgroup(cgroupBegin, cgroupEnd, memberships);
  // find() takes the first mount that fits, so the order of this list is the order of preference.
  if (targetMountinfoBegin != NULL) {
    // Behind this process's own: they are the fallback.
    std::vector<CgroupMount> theirs;
    parseMountinfo(targetMountinfoBegin, targetMountinfoEnd, theirs);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      CgroupMount& mount = theirs[i];
      // Mount points are absolute in the other process's root.
      mount.mountPoint = mount.mountPoint == "/"
                             ? target.root
                             : target.root + mount.mountPoint;
      // find() turns this flag into the location's kind; mounts parsed from this process's own
      // file keep it false.
      mount.checkFilesystem = target.checkFilesystem;
      mounts.push_back(mount);
    }
  }

  CgroupLocations found;
  // Looked up once and used as the fallback for each figure below. If it was not found either,
  // that figure keeps version 0.
  const CgroupLocation unified = find(mounts, memberships, NULL);
  found.unified = unified;
  found.cpu = find(mounts, memberships, "cpu");
  if (found.cpu.version == 0) found.cpu = unified;
  found.usage = find(mounts, memberships, "cpuacct");
  // Every v2 cgroup has cpu.stat with usage_usec, cpu controller or not.
  if (found.usage.version == 0) found.usage = unified;
  found.cpuset = find(mounts, memberships, "cpuset");
  // In v2 the file is there only where the cpuset controller is enabled for the cgroup, so its
  // presence is checked before the v2 cgroup is taken; otherwise cpuset stays at version 0.
  if (found.cpuset.version == 0 && unified.version == 2 &&
      hasFile(unified, "cpuset.cpus.effective")) {
    found.cpuset = unified;
  }
  return found;
}

CgroupLocations resolveCgroups(const char* cgroupPath,
                               const char* mountinfoPath,
                               const TargetView& target) {
  // Capped: the target's mountinfo is as long as it makes it.
  std::string cgroupText;
  std::string mountinfoText;
  // Both texts are needed: memberships without mounts give no directory, nor do mounts without
  // memberships. If either read fails, every location has version 0.
  if (!readProcText(cgroupPath, kProcCgroupCap, kProcCgroupLines,
                    cgroupText) ||
      !readProcText(mountinfoPath, kMountinfoCap, kMountinfoLines,
                    mountinfoText)) {
    return CgroupLocations();
  }
  std::string targetText;
  // Kept apart from the text, because an empty string's data() is not null and so could not tell a
  // failed read from none wanted.
  const bool hasTarget =
      !target.mountinfoPath.empty() &&
      readProcText(target.mountinfoPath, kMountinfoCap, kMountinfoLines,
                   targetText);
  const char* const cgroupBegin = cgroupText.data();
  const char* const mountinfoBegin = mountinfoText.data();
  const char* const targetBegin = targetText.data();
  // The parsers copy what they keep into strings, so the result does not depend on these local
  // texts.
  return resolveCgroups(cgroupBegin, cgroupBegin + cgroupText.size(),
                        mountinfoBegin, mountinfoBegin + mountinfoText.size(),
                        hasTarget ? targetBegin : NULL,
                        hasTarget ? targetBegin + targetText.size() : NULL,
                        target);
}

}  // namespace utilization_monitor_detail

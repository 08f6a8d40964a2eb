/*
 * Reads, writes and replaces files and walks directories. Functions given a plain path map it
 * through root_path first; replace_through_temp and read_dir_entries work on what the caller has
 * already mapped or opened. Content is written either in place or through a temporary file renamed
 * over the target, and both ways share write_all.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

UniqueFd open_mapped(std::string_view path, int flags, mode_t mode = 0) {
  return UniqueFd(::open(root_path(path).c_str(), flags | O_CLOEXEC, mode));
}

// Reads until size bytes, end of file or error; -1 only when nothing could be read at all.
ssize_t read_upto(int fd, char* buf, size_t size) {
  // read may return less than asked for, so it is repeated. An error after some bytes still
  // returns those bytes.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got ? static_cast<ssize_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Every missing directory of a mapped path's parent, outermost first.
void make_parents(const std::string& mapped) {
  // The search starts at 1 to skip the root: "/a/b/c" makes "/a", then "/a/b", and not "c".
  // Results are ignored, since an existing directory is the usual case.
  for (size_t slash = mapped.find('/', 1); slash != std::string::npos;
       slash = mapped.find('/', slash + 1))
    ::mkdir(mapped.substr(0, slash).c_str(), 0755);
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int read_file_oneline(std::string_view path, std::string& out, size_t size) {
  out.clear();
  UniqueFd fd = open_mapped(path, O_RDONLY);
  if (!fd) return -1;
  // A line is cut at size-1 characters, so more than that is never needed.
  out.resize(size ? size - 1 : 0);
  ssize_t n = read_upto(fd.get(), out.data(), out.size());
  if (n < 0) {
    out.clear();
    return -1;
  }
  out.resize(static_cast<size_t>(n));
  // Cuts at the first line feed, then drops one carriage return: "1\r\n" gives "1".
  size_t end = out.find('\n');
  if (end != std::string::npos) out.resize(end);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return 0;
}

int read_file(std::string_view path, std::string& out, size_t size) {
  out.clear();
  UniqueFd fd = open_mapped(path, O_RDONLY);
  if (!fd) return -1;
  // Grows with the file, so a generous size costs nothing for a small file.
  char chunk[4096];
  std::string buf;
  while (buf.size() < size) {
    ssize_t n = read_upto(fd.get(), chunk, std::min(sizeof chunk, size - buf.size()));
    if (n < 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
    // A chunk that is not full means the end of the file, an error or the size limit, so no
    // further read is needed.
    if (static_cast<size_t>(n) < sizeof chunk) break;
  }
  out = std::move(buf);
  return static_cast<int>(out.size());
}

// Written in place, not through a rename: the targets include sysfs and proc attributes.
int write_file(std::string_view path, std::string_view data) {
  UniqueFd fd = open_mapped(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd || !write_all(fd.get(), data)) return -1;
  // close can report a write error that came late. release() gives the descriptor up first, so it
  // is not closed twice.
  return ::close(fd.release()) == 0 ? 0 : -1;
}

bool path_exists(std::string_view path) { return ::access(root_path(path).c_str(), F_OK) == 0; }

bool read_dir_entries(DIR* dir, std::string_view path,
                      function_ref<bool(const dirent&)> fn) {
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, and fn may
    // have changed it.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The callback ends the walk by returning false, which still counts as success.
    if (!fn(*entry)) return true;
  }
  if (errno == 0) return true;
  int error = errno;
  ___tarn_log("files", __LINE__, 3, "cannot read directory %.*s: %s",
              static_cast<int>(path.size()), path.data(), std::strerror(error));
  return false;
}

bool replace_through_temp(const std::string& target, const std::string& dir,
                          std::string temp_template, std::string_view data, mode_t mode,
                          bool lock_temp) {
  // mkostemp writes the chosen name into temp_template, which is why it is taken by value.
  UniqueFd fd(::mkostemp(temp_template.data(), O_CLOEXEC));
  if (!fd) return false;
  // fsync comes before rename, so that after a crash the target holds the old content or the new,
  // not a half-written file.
  bool ok = (!lock_temp || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) &&
            write_all(fd.get(), data) && ::fchmod(fd.get(), mode) == 0 &&
            ::fsync(fd.get()) == 0 && ::rename(temp_template.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp_template.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself last. A failure is not reported, as the target
  // is already replaced.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd) ::fsync(dirfd.get());
  return true;
}

int replace_file_atomically(std::string_view path, std::string_view data, mode_t mode) {
  std::string target = root_path(path);
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return -1;
  std::string dir = slash ? target.substr(0, slash) : "/";
  make_parents(target);
  // The temporary file sits beside the target because rename works only within one file system:
  // "/etc/x" uses "/etc/.x.XXXXXX".
  std::string temp = dir;
  temp += "/.";
  temp.append(target, slash + 1);
  temp += ".XXXXXX";
  return replace_through_temp(target, dir, std::move(temp), data, mode, false) ? 0 : -1;
}

void make_parent_dirs(std::string_view path) { make_parents(root_path(path)); }

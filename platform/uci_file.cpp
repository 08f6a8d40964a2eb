// Package files on disk: loading, and the commit protocol that loses no concurrent update.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/uci_tree.h"

namespace tuci {
namespace {

std::string package_path(const std::string& package) {
  return root_path("/etc/config/" + package);
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool read_all(int fd, std::string& out) {
  out.clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An exclusive flock on the file that is at path now. A committer that renamed its new file
// over the path while we waited has left us holding the lock of a file nobody reads any more,
// so the lock only counts once the path still leads to the locked file.
UniqueFd lock_current_file(const std::string& path) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || !lock_exclusive(fd.get())) return UniqueFd();
    struct stat locked, current;
    if (::fstat(fd.get(), &locked) != 0) return UniqueFd();
    if (::stat(path.c_str(), &current) == 0) {
      if (same_file(locked, current)) return fd;
    } else if (errno != ENOENT) {
      return UniqueFd();
    }
  }
}

// Dot-named, so package listings never take it for a package.
std::string temp_prefix(const std::string& package) { return "." + package + ".tuci-"; }
constexpr size_t kTempSuffix = 6;  // mkostemp's XXXXXX
constexpr time_t kStaleTempSeconds = 60;

bool is_temp_name(std::string_view name, const std::string& prefix) {
  return name.size() == prefix.size() + kTempSuffix && name.compare(0, prefix.size(), prefix) == 0;
}

// A committer killed between creating its temp file and the rename leaves the file behind. One
// older than a minute that nobody holds locked is such a leftover (the package lock, which the
// caller holds, keeps every live committer of this package out).
void remove_if_stale(const std::string& path, time_t now) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      now - named.st_mtime < kStaleTempSeconds)
    return;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(named, opened) ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return;
  ::unlink(path.c_str());
}

void remove_stale_temp_files(const std::string& dir, const std::string& prefix) {
  DirPtr listing(::opendir(dir.c_str()));
  if (!listing) return;
  const time_t now = ::time(nullptr);
  read_dir_entries(listing.get(), dir, [&](const dirent& entry) {
    if (!is_temp_name(entry.d_name, prefix)) return true;
    std::string path = dir;
    path += '/';
    path += entry.d_name;
    remove_if_stale(path, now);
    return true;
  });
}

}  // namespace

LoadedPackage load_package(const std::string& package) {
  LoadedPackage loaded;
  UniqueFd fd(::open(package_path(package).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    loaded.ok = errno == ENOENT;
    return loaded;
  }
  std::string text;
  std::optional<Package> tree;
  if (read_all(fd.get(), text)) tree = parse_package(text);
  if (!tree) {
    loaded.ok = false;
    return loaded;
  }
  loaded.tree = std::move(*tree);
  return loaded;
}

bool commit_package(const std::string& package, const std::vector<Change>& changes,
                    Package& committed) {
  std::string path = package_path(package);
  // Held until the new file is in place, so the next committer reads it.
  UniqueFd lock = lock_current_file(path);
  if (!lock) return false;
  const std::string dir = parent_dir(path);
  const std::string prefix = temp_prefix(package);
  remove_stale_temp_files(dir, prefix);
  struct stat locked;
  std::string text;
  if (::fstat(lock.get(), &locked) != 0 || !read_all(lock.get(), text)) return false;
  // What we cannot read we must not overwrite.
  std::optional<Package> current = parse_package(text);
  if (!current) return false;
  SectionAliases aliases;
  for (const Change& change : changes) apply_change(*current, change, aliases);
  std::string out = format_package(*current);
  // The temporary file stays flocked while it lives, so a later committer can tell it from
  // the leftover of a killed one. Readers see the old file or the new one, never a part; after
  // a crash the same holds.
  if (!replace_through_temp(path, dir, dir + "/" + prefix + "XXXXXX", out, locked.st_mode & 07777,
                            true))
    return false;
  std::optional<Package> written = parse_package(out);
  if (written) committed = std::move(*written);
  return true;
}

}  // namespace tuci

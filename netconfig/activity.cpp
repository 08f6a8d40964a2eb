/*
 * Tells whether other processes are busy with a bus's connection, by two files: a pid file whose
 * lock is probed, and a change file whose modification time is read. Writers of settings rewrite
 * the change file, and readers take its mtime from stat, so the number written inside is not read
 * back here.
 */
#include "netconfig/activity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "modem/lookup.h"
#include "netconfig/connect_auto_run.h"
#include "platform/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/root.h"

namespace {

constexpr char kRuntimeDir[] = "/var/run/tarn_modem";

std::string change_path(const std::string& bus) {
  return joined({kRuntimeDir, "/settings-change.", bus});
}

}  // namespace

const char* runtime_dir() { return kRuntimeDir; }

bool make_runtime_dir() {
  const std::string dir = root_path(kRuntimeDir);
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  // /var/run itself may be missing in a bare root.
  ::mkdir(root_path("/var/run").c_str(), 0755);
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool auto_connect_running(const std::string& bus) {
  const std::string path = connect_auto_pid_path(bus);
  if (path.empty()) return false;
  UniqueFd fd(::open(root_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // A granted shared lock means nobody holds the exclusive one; closing fd on return gives it
  // back. Flock errors other than EWOULDBLOCK count as not running.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

void note_settings_change(const std::string& bus) {
  if (!bus_is_name(bus) || !make_runtime_dir()) return;
  write_file(change_path(bus), joined({decimal_text(std::time(nullptr)), "\n"}));
}

std::optional<std::time_t> last_settings_change(const std::string& bus) {
  if (!bus_is_name(bus)) return std::nullopt;
  struct stat st;
  if (::stat(root_path(change_path(bus)).c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

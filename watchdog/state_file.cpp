/*
 * Keeps small JSON objects in the runtime directory that several processes change. A change takes
 * the lock, loads the object, edits it and renames a new file over the old one. Plain readers need
 * no lock.
 */
#include "watchdog/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "netconfig/activity.h"
#include "platform/files.h"
#include "platform/root.h"

constexpr size_t kStateSize = 64 * 1024;

std::string state_file_path(const char* kind, const std::string& bus) {
  std::string path = runtime_dir();
  path += '/';
  path += kind;
  path += '.';
  path += bus;
  path += ".json";
  return path;
}

// The lock sits on a file of its own because the rename gives the state file a new inode, and a
// lock on the old one would no longer keep anybody out.
StateLock::StateLock(const std::string& router_path, bool blocking) {
  make_runtime_dir();
  std::string lock_path = router_path;
  lock_path += ".lock";
  UniqueFd fd(::open(root_path(lock_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | (blocking ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) fd_ = std::move(fd);
}

JsonPtr load_state(const std::string& router_path) {
  std::string text;
  if (read_file(router_path, text, kStateSize) <= 0) return nullptr;
  JsonPtr value(json_loads(text.c_str(), 0, nullptr));
  if (!json_is_object(value.get())) return nullptr;
  return value;
}

// The temporary name is fixed, so two writers of one path must not get here together;
// update_state() ensures that with its lock.
bool store_state(const std::string& router_path, const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  if (!text || !make_runtime_dir()) return false;
  std::string data = text.get();
  data += '\n';
  std::string temporary = router_path;
  temporary += ".new";
  if (write_file(temporary, data) != 0) return false;
  return std::rename(root_path(temporary).c_str(), root_path(router_path).c_str()) == 0;
}

void update_state(const std::string& router_path, function_ref<void(json_t*)> fn) {
  // fn must not update the same path again: flock treats a second open of the lock file as another
  // owner, so the call would wait for itself.
  StateLock lock(router_path);
  JsonPtr value = load_state(router_path);
  if (!value) value.reset(json_object());
  fn(value.get());
  store_state(router_path, value.get());
}

bool remove_state(const std::string& router_path) {
  return ::unlink(root_path(router_path).c_str()) == 0;
}

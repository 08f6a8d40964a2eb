#pragma once
// Small file helpers. Every path argument is a router path; it is mapped with root_path().
#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/function_ref.h"

// Writes all of data to fd, retrying short writes and EINTR; false on any failure.
bool write_all(int fd, std::string_view data);

// 0 and the first line (without its line end, at most size-1 characters) in out; -1 when the
// file cannot be read. out is cleared first.
int read_file_oneline(std::string_view path, std::string& out, size_t size);

// At most size bytes of the file into out; the number of bytes read, or -1.
int read_file(std::string_view path, std::string& out, size_t size);

// The file then holds exactly data (created with mode 0644 if missing); 0 or -1.
int write_file(std::string_view path, std::string_view data);

// The file then holds exactly data, or is as it was: written to a temporary file beside it,
// synced, renamed over it and the directory synced, so neither a crash nor a power loss leaves
// a part. Missing parent directories are created (0755). 0 or -1.
int replace_file_atomically(std::string_view path, std::string_view data, mode_t mode = 0644);

// The steps behind it, for files whose temporary name matters to their owner: a file made from
// temp_template (mkostemp, in dir), flocked while it lives when lock_temp is set, gets data and
// mode, is synced and renamed over target, and dir is synced; on failure the temporary file is
// removed. target and dir are file system paths, already mapped. true when target was replaced.
bool replace_through_temp(const std::string& target, const std::string& dir,
                          std::string temp_template, std::string_view data, mode_t mode,
                          bool lock_temp);

// Creates the missing directories above path (0755).
void make_parent_dirs(std::string_view path);

// access(F_OK) on the mapped path.
bool path_exists(std::string_view path);

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Calls fn for every entry of the open directory but "." and ".." until it returns false. A
// failed readdir is not the end of the directory: it is logged with path and the result is
// false (true when every entry was read or fn stopped the walk).
bool read_dir_entries(DIR* dir, std::string_view path, function_ref<bool(const dirent&)> fn);

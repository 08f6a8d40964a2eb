#include "sms/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <algorithm>

#include "platform/board.h"
#include "platform/fd.h"
#include "platform/function_ref.h"
#include "platform/json.h"
#include "platform/files.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/text.h"
#include "sms/gateway.h"
#include "sms/message.h"

namespace {

// Indexed by status number.
constexpr std::array<const char*, 6> kSpoolDirs = {
    "/etc/spool/sms/incoming/", "/etc/spool/sms/storage/", "/etc/spool/sms/sent/",
    "/etc/spool/sms/outgoing/", "/etc/spool/sms/checked/", "/etc/spool/sms/failed/",
};
enum Status { kIncoming, kStorage, kSent, kOutgoing, kChecked, kFailed, kAllRead = 6 };
constexpr mode_t kSpoolMode = 0751;
constexpr int kNameAttempts = 100;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         std::string_view(text.data() + text.size() - tail.size(), tail.size()) == tail;
}

std::string bus_dir(int status, Bus bus) { return joined({kSpoolDirs[status], bus}); }

std::string in_dir(const std::string& dir, std::string_view name) {
  return joined({dir, "/", name});
}

// The file of that name in the bus's directory of a status.
std::string message_path(int status, Bus bus, std::string_view name) {
  return joined({kSpoolDirs[status], bus, "/", name});
}

// smsd keeps the parts of a long message it has not yet joined in "<device>-concatenated".
bool is_concatenation_store(std::string_view name) { return ends_with(name, "-concatenated"); }

// for_each_entry never passes "." or "..".
bool is_listed_message(std::string_view name) {
  return contains(name, "GMS") && !contains(name, ".LOCK") && !is_concatenation_store(name);
}

enum class EntryKind { Directory, Regular, Other };

EntryKind entry_kind(DIR* dir, const dirent* entry) {
  switch (entry->d_type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::Regular;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat st {};
  if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

enum class Listing { Read, Missing, Failed };

// Calls fn(name, kind) for every entry but "." and ".." until it returns false. Missing when
// the directory cannot be opened; Failed when reading it fails part way (the entries seen so far
// have been passed on).
Listing for_each_entry(const std::string& dir, function_ref<bool(std::string_view, EntryKind)> fn) {
  DirPtr handle(opendir(root_path(dir).c_str()));
  if (!handle) return Listing::Missing;
  bool read = read_dir_entries(handle.get(), dir, [&](const dirent& entry) {
    return fn(entry.d_name, entry_kind(handle.get(), &entry));
  });
  return read ? Listing::Read : Listing::Failed;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return lstat(root_path(path).c_str(), &st) == 0;
}

void make_dir(const std::string& dir) { mkdir(root_path(dir).c_str(), kSpoolMode); }

void make_spool_dir(int status, Bus bus) {
  make_dir(kSpoolDirs[status]);
  make_dir(bus_dir(status, bus));
}

int rename_mapped(const std::string& from, const std::string& to) {
  return rename(root_path(from).c_str(), root_path(to).c_str());
}

int unlink_mapped(const std::string& path) { return unlink(root_path(path).c_str()); }

// The first status directory of the bus holding an entry of that name.
std::optional<int> find_message(Bus bus, const std::string& name) {
  if (!is_file_name(name)) return std::nullopt;
  for (int status = kIncoming; status <= kFailed; ++status)
    if (entry_exists(message_path(status, bus, name))) return status;
  return std::nullopt;
}

int move_message(Bus bus, const std::string& name, int from, int to) {
  make_spool_dir(to, bus);
  return rename_mapped(message_path(from, bus, name), message_path(to, bus, name)) == 0
             ? 0
             : -3;
}

// ---- writing a message ---------------------------------------------------------------------

// A file that disappears unless kept.
class TempFile {
 public:
  explicit TempFile(std::string fs_template) : path_(std::move(fs_template)) {
    fd_.reset(mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_) path_.clear();
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  bool close() { return ::close(fd_.release()) == 0; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// smsd keeps a name from directory to directory and stops with an alarm on a clash, so the
// name must be new to all four directories a sent message passes through.
bool name_in_use(Bus bus, const std::string& name) {
  for (int status : {kOutgoing, kChecked, kSent, kFailed})
    if (entry_exists(message_path(status, bus, name))) return true;
  return false;
}

// Gives the finished file its final name without replacing one that appeared meanwhile; where
// the file system has no hard links, a plain rename.
enum class Publish { Done, Taken, Failed };

Publish publish(TempFile& file, const std::string& final_path) {
  std::string target = root_path(final_path);
  if (link(file.path().c_str(), target.c_str()) == 0) return Publish::Done;
  if (errno == EEXIST) return Publish::Taken;
  if (rename(file.path().c_str(), target.c_str()) != 0) return Publish::Failed;
  file.keep();
  return Publish::Done;
}

// smsd takes up any plain name in outgoing but skips names that begin with a dot: the text is
// written and synced under a hidden name first, so smsd never reads half a message.
std::optional<std::string> queue_message(Bus bus, std::string_view text) {
  std::string dir = bus_dir(kOutgoing, bus);
  make_spool_dir(kOutgoing, bus);
  TempFile file(root_path(in_dir(dir, ".GMS_XXXXXX")));
  if (!file.ok() || fchmod(file.fd(), 0644) != 0 || !write_all(file.fd(), text) ||
      fsync(file.fd()) != 0 || !file.close())
    return std::nullopt;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string suffix;
    if (random_get(suffix, 6) != 0) return std::nullopt;
    std::string name = joined({"GMS_", suffix});
    if (name_in_use(bus, name)) continue;
    switch (publish(file, in_dir(dir, name))) {
      case Publish::Done: return name;
      case Publish::Taken: continue;
      case Publish::Failed: return std::nullopt;
    }
  }
  return std::nullopt;
}

int wait_for_outcome(Bus bus, const std::string& name, int timeout) {
  std::string sent = message_path(kSent, bus, name);
  std::string failed = message_path(kFailed, bus, name);
  for (int second = 0; second < timeout; ++second) {
    pause_for(std::chrono::seconds(1));
    if (path_exists(sent)) return 0;
    if (path_exists(failed)) return -3;
  }
  return -4;
}

void set_utf8(json_t* obj, const char* key, std::string_view value) {
  json_object_set_new(obj, key, json_string(utf8_or_replacement(value).c_str()));
}

void set_string(json_t* obj, const char* key, const std::optional<std::string>& value) {
  if (value) set_utf8(obj, key, *value);
}

}  // namespace

// ---- file functions --------------------------------------------------------------------------

int decode_sms_from_file(const std::string& path, json_t* obj) {
  std::ifstream file(root_path(path), std::ios::binary);
  if (!file.is_open()) return -1;
  SmsHeader header;
  std::string body;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() && !file.eof()) {  // the line was a lone newline
      body.resize(kSmsBodyMax);
      file.read(body.data(), static_cast<std::streamsize>(body.size()));
      body.resize(static_cast<size_t>(file.gcount()));
      break;
    }
    apply_sms_header_line(line, header);
  }
  for (SmsKey key : header.order) {
    switch (key) {
      case SmsKey::PhoneNumber:
        set_string(obj, "phone_number", header.phone_number);
        break;
      case SmsKey::Date:
        set_string(obj, "date", header.date);
        break;
      case SmsKey::Type:
        json_object_set_new(obj, "type", json_integer(*header.type));
        break;
    }
  }
  json_object_set_new(obj, "body", json_string(decode_sms_body(body, header).c_str()));
  std::string_view name = path;
  set_utf8(obj, "name", name.substr(name.rfind('/') + 1));
  return 0;
}

int remove_sms_from_dir(const std::string& dir) {
  int removed = 0;
  bool failed = false;
  Listing listing = for_each_entry(dir, [&](std::string_view name, EntryKind kind) {
    if (kind == EntryKind::Directory) return true;
    failed = unlink_mapped(in_dir(dir, name)) != 0;
    removed += failed ? 0 : 1;
    return !failed;
  });
  return listing == Listing::Read && removed > 0 && !failed ? 0 : -1;
}

int set_sms_batch(const std::string& source, const std::string& target, const std::string& parent) {
  make_dir(parent);
  make_dir(target);
  bool failed = false;
  Listing listing = for_each_entry(source, [&](std::string_view name, EntryKind kind) {
    // The parts smsd has not yet joined stay where smsd looks for them.
    if (kind != EntryKind::Regular || is_concatenation_store(name)) return true;
    failed = rename_mapped(in_dir(source, name), in_dir(target, name)) != 0;
    return !failed;
  });
  if (listing == Listing::Missing) return -2;
  return failed || listing == Listing::Failed ? -3 : 0;
}

int remove_sms_batch(const std::string& dir) {
  bool failed = false;
  Listing listing = for_each_entry(dir, [&](std::string_view name, EntryKind kind) {
    if (kind != EntryKind::Regular) return true;
    failed = unlink_mapped(in_dir(dir, name)) != 0;
    return !failed;
  });
  if (listing == Listing::Missing) return -2;
  return failed || listing == Listing::Failed ? -3 : 0;
}

namespace {

// remove_sms_batch on the bus's directories in turn, up to the first failure.
int remove_batches(Bus bus, std::initializer_list<int> statuses) {
  for (int status : statuses)
    if (int result = remove_sms_batch(bus_dir(status, bus)); result != 0) return result;
  return 0;
}

}  // namespace

// ---- slots -------------------------------------------------------------------------------------

// -1 when a folder could not be read to its end: the list would miss messages.
int common_get_sms_list(Bus bus, Desc, json_t* array) {
  bool complete = true;
  for (int status = kIncoming; status <= kFailed; ++status) {
    const std::string dir = bus_dir(status, bus);
    Listing listing = for_each_entry(dir, [&](std::string_view name, EntryKind) {
      if (!is_listed_message(name)) return true;
      JsonPtr message(json_object());
      if (decode_sms_from_file(in_dir(dir, name), message.get()) != 0) return true;
      json_object_set_new(message.get(), "status", json_integer(status));
      json_object_set_new(message.get(), "bus", json_string(bus.c_str()));
      json_array_append_new(array, message.release());
      return true;
    });
    complete = complete && listing != Listing::Failed;
  }
  return complete ? 0 : -1;
}

int common_get_newsms_count(Bus bus, Desc) {
  std::string dir = bus_dir(kIncoming, bus);
  int count = 0;
  Listing listing = for_each_entry(dir, [&](std::string_view name, EntryKind) {
    if (!contains(name, "GMS") || is_concatenation_store(name)) return true;
    JsonPtr message(json_object());
    if (decode_sms_from_file(in_dir(dir, name), message.get()) == 0 &&
        json_object_get(message.get(), "phone_number"))
      ++count;
    return true;
  });
  if (listing == Listing::Missing) {
    std::string command = sms_gateway_service();
    command.insert(0, "sleep 1;");
    command += " start";
    fork_exec(command);
  }
  return count;
}

int common_set_sms(Bus bus, Desc, const std::string& name, int status) {
  if (status == kAllRead)
    return set_sms_batch(bus_dir(kIncoming, bus), bus_dir(kStorage, bus), kSpoolDirs[kStorage]);
  std::optional<int> found = find_message(bus, name);
  if (!found) return -2;
  if (status < kIncoming || status > kFailed) return 0;
  return move_message(bus, name, *found, status);
}

int common_remove_sms(Bus bus, Desc, int scope, const std::string& name) {
  switch (scope) {
    case kIncoming: case kStorage: case kSent: case kOutgoing: case kChecked: case kFailed:
      return remove_sms_from_dir(bus_dir(scope, bus));
    case 10: {
      std::optional<int> found = find_message(bus, name);
      if (!found) return -1;
      return unlink_mapped(message_path(*found, bus, name)) == 0 ? 0 : -1;
    }
    case 11:
      for (int status = kIncoming; status <= kFailed; ++status)
        if (remove_sms_from_dir(bus_dir(status, bus)) != 0) return -1;
      return 0;
    case 12:
      return remove_batches(bus, {kIncoming, kStorage});
    case 13:
      return remove_batches(bus, {kSent, kOutgoing, kChecked, kFailed});
    default:
      return -1;
  }
}

int common_send_sms(Bus bus, Desc desc, const std::string& phone, const std::string& body,
                    int timeout) {
  if (!(desc.features & FEATURE_SMS)) return -5;
  if (desc.sms_env_check && desc.sms_env_check(bus, desc) != 0) return -6;
  if (body.empty()) return -2;
  std::optional<std::string> text = compose_outgoing_sms(phone, body);
  if (!text) return -1;
  std::optional<std::string> name = queue_message(bus, *text);
  if (!name) return -1;
  if (timeout == 0) return 0;
  // An RPC call must not hold rpcd for longer than a few minutes, whatever the request asks.
  return wait_for_outcome(bus, *name, std::min(timeout, kMaxSendWaitSeconds));
}

// Buses and their records. Every lookup reads the file system afresh; nothing is cached.
#include "modem/lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "modem/modem_table.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/uci.h"

namespace {

constexpr size_t kBusListSize = 64;    // bus list buffer of the callers
constexpr size_t kDevicePathSize = 64;  // device node buffer of the callers
constexpr size_t kNodePathSize = 128;   // "/tmp/usbnode/<bus>/node/<bus>:1.<n>"
constexpr size_t kIdSize = 13;          // read limit of one id attribute

std::string pci_dir(std::string_view bus) {
  return joined({"/sys/bus/pci/devices/", bus});
}

int read_hex_attribute(const std::string& path, uint32_t& value) {
  std::string text;
  if (read_file_oneline(path, text, kIdSize) != 0) return -1;
  value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return 0;
}

// dir ends in "/"; it is reused for both attribute paths.
int read_ids(std::string dir, const char* vendor_file, const char* product_file,
             uint32_t& vendor, uint32_t& product) {
  const size_t dir_size = dir.size();
  dir += product_file;
  if (read_hex_attribute(dir, product) != 0) return -1;
  dir.resize(dir_size);
  dir += vendor_file;
  if (read_hex_attribute(dir, vendor) != 0) return -1;
  return 0;
}

// Only directories and regular files count; links are never followed, so the walk cannot
// wander through the cross links of sysfs.
bool is_dir_or_file(DIR* dir, const dirent* entry, bool& is_dir) {
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) type = DT_DIR;
    else if (S_ISREG(st.st_mode)) type = DT_REG;
  }
  is_dir = type == DT_DIR;
  return type == DT_DIR || type == DT_REG;
}

bool is_device_name(std::string_view name, std::string_view pattern) {
  return contains(name, "ttyUSB") || contains(name, "ttyACM") || contains(name, "cdc-wdm") ||
         (!pattern.empty() && contains(name, pattern));
}

const char* pcie_pattern(int port) {
  switch (port) {
    case 2: return "mhi_DUN";
    case 3: return "mhi_QMI";
    default: return "";
  }
}

// The built-in duplicate rule: the USB path of a built-in module is skipped once a built-in PCI
// address has been seen earlier in the same walk.
class BuiltInDuplicates {
 public:
  bool skip(const std::string& bus) {
    if (!modem_is_build_in(bus)) return false;
    if (contains(bus, ":")) seen_pci_ = true;
    return contains(bus, "-") && seen_pci_;
  }

 private:
  bool seen_pci_ = false;
};

// strtok semantics: empty pieces are dropped.
template <typename Fn>
void for_each_piece(std::string_view list, Fn&& fn) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (end > pos && fn(std::string(list.data() + pos, end - pos))) return;
    pos = end + 1;
  }
}

}  // namespace

// A bus comes from requests and the command line: it must never turn into a path of its own.
bool bus_is_name(std::string_view bus) { return is_file_name(bus); }

int get_usbnode_from_config(std::string& out) {
  TuciHandle ctx = tuci_init();
  if (!ctx) {
    out.clear();
    return -1;
  }
  return tuci_get(ctx.get(), "tarnmodem.global.usbnode", out, kBusListSize);
}

int get_bus_list(std::string& out) {
  out.clear();
  get_usbnode_from_config(out);
  if (out.empty()) get_device_buildin_modem_port(out, kBusListSize);
  if (out.empty()) get_device_usb_port(out, kBusListSize);
  cut_in_place(out, kBusListSize);
  return out.empty() ? -1 : 0;
}

int get_modem_usb_id(const std::string& bus, uint32_t& vendor, uint32_t& product) {
  if (!bus_is_name(bus)) return -1;
  return read_ids(joined({"/tmp/usbnode/", bus, "/node/"}), "idVendor", "idProduct", vendor,
                  product);
}

int get_modem_pci_id(const std::string& bus, uint32_t& vendor, uint32_t& product) {
  if (!bus_is_name(bus)) return -1;
  return read_ids(joined({"/sys/bus/pci/devices/", bus, "/"}), "vendor", "device", vendor,
                  product);
}

int get_modem_id(const std::string& bus, uint32_t& vendor, uint32_t& product) {
  if (!bus_is_name(bus)) return -1;
  if (path_exists(pci_dir(bus))) return get_modem_pci_id(bus, vendor, product);
  return get_modem_usb_id(bus, vendor, product);
}

const modem_desc* find_modem_by_usbid(const modem_desc* first, const std::string& bus,
                                      uint32_t vendor, uint32_t product) {
  for (const modem_desc* desc = first; desc; desc = desc->next) {
    if (desc->product_id == product && desc->vendor_id == vendor) return desc;
  }
  // An unknown module still counts as a modem when its first interface has a serial or
  // control node.
  std::string device;
  if (find_device_by_port(bus, device, modem_UNKNOW.at_port) == 0) return &modem_UNKNOW;
  return nullptr;
}

const modem_desc* find_modem_by_bus(const std::string& bus) {
  uint32_t vendor = 0, product = 0;
  if (get_modem_id(bus, vendor, product) != 0) return nullptr;
  return find_modem_by_usbid(modem_head, bus, vendor, product);
}

bool modem_is_pcie(const modem_desc& desc) {
  return desc.bus_type && std::strcmp(desc.bus_type, "PCIE") == 0;
}

int modem_is_unknow(const modem_desc* desc) {
  return desc && std::strcmp(desc->name, modem_UNKNOW.name) == 0 ? 1 : 0;
}

int modem_is_build_in(const std::string& bus) {
  std::string list;
  if (get_device_buildin_modem_port(list, kBusListSize) != 0) return 0;
  int found = 0;
  for_each_piece(list, [&](const std::string& piece) {
    found = piece == bus;
    return found != 0;
  });
  return found;
}

int find_device_by_port(const std::string& bus, std::string& out, int port) {
  if (!bus_is_name(bus)) return -1;
  std::string node = joined({"/tmp/usbnode/", bus, "/node/", bus, ":1.", decimal_text(port)});
  if (node.size() >= kNodePathSize) return -1;  // would not fit; a cut path names another node
  if (path_exists(node)) return find_modem_device(node, out, "");
  return find_modem_device(pci_dir(bus), out, pcie_pattern(port));
}

int find_at_device(const std::string& bus, const modem_desc& desc, std::string& out) {
  return find_device_by_port(bus, out, desc.at_port);
}

namespace {

enum class Search { Found, Missing, Failed };

// A directory that cannot be read fails the whole search: what it holds is unknown.
Search search_device(const std::string& dir, std::string& out, std::string_view pattern) {
  DirPtr handle(opendir(root_path(dir).c_str()));
  if (!handle) return Search::Missing;
  Search result = Search::Missing;
  bool read = read_dir_entries(handle.get(), dir, [&](const dirent& entry) {
    std::string_view name = entry.d_name;
    bool is_dir = false;
    if (!is_dir_or_file(handle.get(), &entry, is_dir)) return true;
    if (is_device_name(name, pattern)) {
      std::string path = joined({"/dev/", name});
      if (path.size() >= kDevicePathSize) return false;  // a cut name would be another node
      out = path;
      result = Search::Found;
      return false;
    }
    if (is_dir) result = search_device(joined({dir, "/", name}), out, pattern);
    return result == Search::Missing;
  });
  return read ? result : Search::Failed;
}

}  // namespace

int find_modem_device(const std::string& dir, std::string& out, std::string_view pattern) {
  return search_device(dir, out, pattern) == Search::Found ? 0 : -1;
}

int for_each_modem(function_ref<void(const std::string& bus, const modem_desc& desc)> fn) {
  std::string list;
  if (get_bus_list(list) != 0) return -1;
  BuiltInDuplicates duplicates;
  for_each_piece(list, [&](const std::string& bus) {
    const modem_desc* desc = find_modem_by_bus(bus);
    if (!desc || duplicates.skip(bus)) return false;
    fn(bus, *desc);
    return false;
  });
  return 0;
}

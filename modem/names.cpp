// Fixed rules from a bus to the names the router's configuration and the kernel use.
#include "modem/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "modem/lookup.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/uci.h"

namespace {

constexpr size_t kSectionSize = 32;  // smallest buffer the callers give a section name
constexpr size_t kNameSize = 64;     // buffer of the derived interface names
constexpr size_t kProtoSize = 32;
constexpr size_t kDeviceSize = 64;

std::string usb_interface_name(const std::string& bus, int number) {
  return joined({bus, ":1.", decimal_text(number)});
}

// The section is cut to 31 characters before the suffix goes on, so even a long bus keeps its _4
// or _6. The result has at most 33 characters, well inside kNameSize.
int with_suffix(const std::string& bus, const char* suffix, std::string& out) {
  bus_to_uci_section(bus, out);
  out += suffix;
  cut_in_place(out, kNameSize);
  return 0;
}

// In the order the information document lists them.
struct ProtoName {
  uint32_t bit;
  const char* name;
};
constexpr ProtoName kProtoNames[] = {{PROTO_3G, "3g"},         {PROTO_QMI, "qmi"},
                                     {PROTO_DIRECTIP, "directip"}, {PROTO_WWAN, "wwan"},
                                     {PROTO_CALLIP, "callip"}, {PROTO_NCM, "ncm"},
                                     {PROTO_QCM, "qcm"}};

// Compares for equality, so a mask with several bits set gives none, unlike the bit test in
// get_modem_protos.
const char* proto_name(int proto) {
  for (const ProtoName& known : kProtoNames)
    if (static_cast<uint32_t>(proto) == known.bit) return known.name;
  return "none";
}

int mkdir_existing_ok(const std::string& router_path) {
  if (mkdir(root_path(router_path).c_str(), 0751) == 0 || errno == EEXIST) return 0;
  return -1;
}

}  // namespace

// Everything from the first colon on is dropped, so 1-1.2 and 1-1.2:1.4 both give modem_1_1_2. bus
// and out must be different strings, because out is overwritten before bus is read.
int bus_to_uci_section(const std::string& bus, std::string& out) {
  out = "modem_";
  for (char c : bus) {
    if (c == ':') break;
    out += (c == '-' || c == '.') ? '_' : c;
  }
  cut_in_place(out, kSectionSize);
  return 0;
}

int bus_to_interface_v4(const std::string& bus, std::string& out) {
  return with_suffix(bus, "_4", out);
}

int bus_to_interface_v6(const std::string& bus, std::string& out) {
  return with_suffix(bus, "_6", out);
}

int bus_to_device(const std::string& bus, std::string& out) {
  out = "/dev/cdc-wdm0";
  std::string pcie_buses;
  // Only a bus found in the platform's PCIe list gets the mhi node; if the list is absent or
  // unreadable, the default above stands.
  if (path_exists("/proc/tarn-hw-info/pcie-bus") &&
      read_file("/proc/tarn-hw-info/pcie-bus", pcie_buses, 31) >= 0 && contains(pcie_buses, bus))
    out = "/dev/mhi_QMI0";
  return 0;
}

int bus_to_ifname(const std::string& bus, std::string& out) {
  TuciHandle ctx = tuci_init();
  return ctx ? bus_to_ifname(ctx.get(), bus, out) : -1;
}

int bus_to_ifname(tuci_context* ctx, const std::string& bus, std::string& out) {
  std::string section, type, proto, device;
  bus_to_uci_section(bus, section);
  tuci_get_name(ctx, "network", section, nullptr, type, kSectionSize);
  // An empty type is taken as a missing network section. out is left untouched then, as in the
  // other failure below.
  if (type.empty()) return -1;
  tuci_get_name(ctx, "network", section, "proto", proto, kProtoSize);
  tuci_get_name(ctx, "network", section, "device", device, kDeviceSize);

  size_t wdm = device.find("cdc-wdm");
  // The order decides: 3g wins over whatever device is set, and ncm counts only when the device
  // names neither node. The 7 is the length of cdc-wdm, so /dev/cdc-wdm1 gives wwan1.
  if (proto == "3g") out = joined({"3g-", section});
  else if (wdm != std::string::npos) out = joined({"wwan", std::string_view(device).substr(wdm + 7)});
  else if (contains(device, "mhi_QMI0")) out = "rmnet_mhi0";
  else if (proto == "ncm") out = "wwan0";
  else return -1;
  cut_in_place(out, kSectionSize);
  return 0;
}

int proto_to_string(int proto, std::string& out) {
  out = proto_name(proto);
  return 0;
}

int proto_to_device(const std::string& bus, const modem_desc& desc, int proto, std::string& out) {
  int port = (proto == PROTO_QMI || proto == PROTO_QCM) ? desc.qmi_port : desc.data_port;
  return find_device_by_port(bus, out, port);
}

int find_usbnode_by_device(const std::string& bus, const modem_desc& desc,
                           const std::string& device, std::string& out) {
  std::string node_dir = joined({"/tmp/usbnode/", bus, "/node/"});
  for (int i = 0; i < desc.port_count; i++) {
    std::string name = usb_interface_name(bus, i), found;
    // out changes only on an exact match, and it receives an interface name such as 1-1.2:1.3, not
    // a device path.
    if (find_modem_device(joined({node_dir, name}), found, device) == 0 &&
        found == device) {
      out = name;
      return 0;
    }
  }
  return -1;
}

int get_modem_ports(const std::string& bus, const modem_desc& desc, json_t* obj) {
  JsonPtr devices(json_array());
  for (int i = 0; i < desc.port_count; i++) {
    std::string path;
    // A port that is not found is skipped, so devices can be shorter than port_count or even
    // empty, and at_port or data_port may be absent.
    if (find_device_by_port(bus, path, i) != 0) continue;
    json_array_append_new(devices.get(), json_string(path.c_str()));
    if (modem_is_pcie(desc)) {
      // The module's AT channel is the platform service, whatever node the tree shows.
      if (i == desc.at_port) json_object_set_new(obj, "at_port", json_string("/dev/mhi_DUN"));
      continue;
    }
    if (i == desc.at_port) json_object_set_new(obj, "at_port", json_string(path.c_str()));
    if (i == desc.data_port) json_object_set_new(obj, "data_port", json_string(path.c_str()));
  }
  // json_object_set_new takes over the reference, hence release; otherwise the JsonPtr would drop
  // it a second time.
  json_object_set_new(obj, "devices", devices.release());
  return 0;
}

int get_modem_protos(const std::string&, const modem_desc& desc, json_t* obj) {
  JsonPtr protocols(json_array());
  for (const ProtoName& proto : kProtoNames) {
    if (!(desc.protocols & proto.bit)) continue;
    json_array_append_new(protocols.get(), json_string(proto.name));
  }
  json_object_set_new(obj, "protocols", protocols.release());
  return 0;
}

int make_modem_dir(const std::string& bus) {
  // The bus becomes part of a path, so it is checked first. mkdir makes one level at a time:
  // /tmp/usbnode must already exist, and the first result can be ignored because the second call
  // fails when its parent is missing.
  if (!bus_is_name(bus)) return -1;
  std::string dir = joined({"/tmp/usbnode/", bus});
  mkdir_existing_ok(dir);
  dir += "/modem";
  return mkdir_existing_ok(dir);
}

int imsi_to_mcc_mnc(const std::string& imsi, std::string& mcc, std::string& mnc) {
  mcc.assign(imsi, 0, 3);
  // assign throws when its start lies past the end of the source, so a short text clears mnc
  // instead. 001010123456789 gives mcc 001 and mnc 010.
  if (imsi.size() > 3) mnc.assign(imsi, 3, 3);
  else mnc.clear();
  return 0;
}

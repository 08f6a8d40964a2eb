// Model table, bus list, lookup by bus and the walk over all modems, on a sandbox root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "at/pcie.h"
#include "at/serial.h"
#include "modem/common/registration.h"
#include "modem/lookup.h"
#include "modem/modem_table.h"
#include "quectel/settings.h"
#include "quectel/signal.h"
#include "support/sandbox.h"

using tarn_test::Sandbox;
using tarn_test::UsbInterface;

namespace {

// Pairs of interface number and device node. The numbers match the ports in the EC25 record: 2 is
// the AT port, 3 the data port and 4 the QMI port.
const std::vector<UsbInterface> kEc25Interfaces = {
    {0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}, {4, "cdc-wdm0"}};

// Writes the complete file, so an earlier tarnmodem configuration in the sandbox is replaced and
// usbnode is its only option.
void set_usbnode_option(Sandbox& box, const std::string& list) {
  box.write("/etc/config/tarnmodem",
            "\nconfig global 'global'\n\toption usbnode '" + list + "'\n");
}

// Gives string comparisons something to print where a lookup found nothing, since a null record
// has no name to read.
const char* name_of(const modem_desc* desc) { return desc ? desc->name : "(none)"; }

TEST(ModemTable, ListRunsFromHeadToCatchAll) {
  // The records are compared by address, not by name, because the USB and the PCIe record of
  // RM520N share one name, as do those of EM160R.
  std::vector<const modem_desc*> records;
  for (const modem_desc* d = modem_head; d; d = d->next) records.push_back(d);
  const std::vector<const modem_desc*> expected = {
      &modem_QD91F,  &modem_EC20,        &modem_EC25,        &modem_EP06,
      &modem_EM060K, &modem_RM520N,      &modem_EM160R,      &modem_PCIE_RM520N,
      &modem_PCIE_EM160R, &modem_E3276, &modem_EM05G,       &modem_UNKNOW};
  EXPECT_EQ(expected, records);
  EXPECT_EQ(1, modem_is_unknow(&modem_UNKNOW));
  EXPECT_EQ(0, modem_is_unknow(&modem_EC25));
}

// A template, because the slots are function pointers of differing types and only their being set
// matters here.
template <typename Slot>
char filled(Slot slot) {
  return slot ? 'x' : '-';
}

// Flattens the data fields into one line. The protocols byte is a bit set: 43 is 0x40 + 0x02 +
// 0x01, that is 3g, qcm and qmi, and 63 adds 0x20 for ncm. A missing bus_type is printed as "-",
// since passing null to %s is undefined.
std::string identity(const modem_desc& d) {
  char text[160];
  std::snprintf(text, sizeof text, "%s|%s|%04x:%04x|%d,%d,%d,%d|%d|%s|%02x|%02x", d.name, d.vendor,
                d.vendor_id, d.product_id, d.port_count, d.at_port, d.data_port, d.qmi_port,
                d.reboot_wait, d.bus_type ? d.bus_type : "-", d.protocols, d.features);
  return text;
}

// One character per slot in slot order; the implementations where a slot has two.
std::string slots(const modem_desc& d) {
  // The position in the string identifies the slot, so this order must stay in step with the
  // patterns of the table test. Counting from 0, get_version is 4, get_slot and set_slot are 7 and
  // 8, and get_debug_info is 29.
  std::string s = {filled(d.init), filled(d.send_command), filled(d.get_name), filled(d.get_imei),
                   filled(d.get_version), filled(d.get_carrier), filled(d.get_signal),
                   filled(d.get_slot), filled(d.set_slot), filled(d.get_sim_status),
                   filled(d.get_register_status), filled(d.get_imsi), filled(d.get_mcc_mnc),
                   filled(d.get_iccid), filled(d.get_phone_number), filled(d.get_cells_info),
                   filled(d.set_apn), filled(d.set_auth), filled(d.reboot),
                   filled(d.get_sms_list), filled(d.set_sms), filled(d.remove_sms),
                   filled(d.send_sms), filled(d.sms_env_check), filled(d.set_default_band),
                   filled(d.traffic_count), filled(d.reset_traffic),
                   filled(d.set_traffic_auto_save), filled(d.get_traffic_config),
                   filled(d.get_debug_info), filled(d.get_vendor_debug_info)};
  // The slots with more than one implementation add a word each. An unexpected send_command shows
  // as " ?", while any other signal or SMS check function reads as " csq" or " common". An empty
  // signal or SMS slot adds nothing, which is why the catch-all record ends in " tty".
  s += d.send_command == pcie_send_command ? " pcie" : d.send_command == send_command ? " tty" : " ?";
  if (d.get_signal) s += d.get_signal == quectel_signal ? " qsignal" : " csq";
  if (d.sms_env_check) s += d.sms_env_check == ep06_sms_env_check ? " ep06" : " common";
  return s;
}

TEST(ModemTable, RecordsCarryTheirModelData) {
  // The patterns differ in few places: versioned adds get_version to quectel and uses the EP06 SMS
  // check, slotted also fills get_slot and set_slot, and pcie is slotted with the other
  // send_command. huawei is generic plus get_name.
  const char* quectel = "xxxx-xx--xxxxxxxxxxxxxxxxxxxxxx tty qsignal common";
  const char* versioned = "xxxxxxx--xxxxxxxxxxxxxxxxxxxxxx tty qsignal ep06";
  const char* slotted = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx tty qsignal common";
  const char* pcie = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx pcie qsignal common";
  const char* generic = "-x-x-xx--xxxxxx--------------x- tty csq";
  const char* huawei = "-xxx-xx--xxxxxx--------------x- tty csq";
  const char* unknown = "-xxx-x---x-xx------------------ tty";
  struct Row {
    const modem_desc& desc;
    const char* identity;
    const char* slots;
  };
  const Row rows[] = {
      {modem_QD91F, "QD91F|Qualcomm|19d2:fffe|4,0,1,0|0|-|63|00", generic},
      {modem_EC20, "EC20|quectel|05c6:9215|5,2,3,4|32|-|43|04", quectel},
      {modem_EC25, "EC25|quectel|2c7c:0125|5,2,3,4|32|-|43|04", quectel},
      {modem_EP06, "EP06|quectel|2c7c:0306|5,2,3,4|32|-|43|0c", versioned},
      {modem_EM060K, "EM060K & EM120K|quectel|2c7c:030b|5,2,3,4|32|-|43|14", slotted},
      {modem_RM520N, "RM520N|quectel|2c7c:0801|5,2,3,4|32|-|43|1c", slotted},
      {modem_EM160R, "EM160R|quectel|2c7c:0620|5,2,3,4|32|-|43|14", slotted},
      {modem_PCIE_RM520N, "RM520N|quectel|17cb:0308|5,2,0,3|32|PCIE|02|7c", pcie},
      {modem_PCIE_EM160R, "EM160R|quectel|17cb:0304|5,2,0,3|32|PCIE|02|5c", pcie},
      {modem_E3276, "E3276|huawei|12d1:1506|2,1,0,-1|32|-|63|00", huawei},
      {modem_EM05G, "EM05G|quectel|2c7c:030e|5,2,3,4|32|-|43|14", slotted},
      {modem_UNKNOW, "UNKNOW|UNKNOW|ffff:ffff|5,0,0,0|0|-|63|00", unknown},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.identity, identity(row.desc));
    EXPECT_EQ(row.slots, slots(row.desc)) << row.desc.name;
  }
}

TEST(ModemLookup, RecordOfABus) {
  // setup is a plain function pointer, so the lambdas in the table must not capture anything; they
  // can still use kEc25Interfaces because it is at namespace scope.
  struct Case {
    const char* label;
    void (*setup)(Sandbox&);
    const char* bus;
    const modem_desc* expected;
  };
  // Unknown ids give the catch-all record only if interface 0 has a tty; a tty on interface 1 does
  // not count. In the PCI case both trees carry ids of known models, so the returned record tells
  // which tree was read.
  const Case cases[] = {
      {"EC25 by its USB ids",
       [](Sandbox& b) { b.add_usb_modem("1-1.2", "2c7c", "0125", kEc25Interfaces); }, "1-1.2",
       &modem_EC25},
      {"unknown ids with a tty on interface 0",
       [](Sandbox& b) { b.add_usb_modem("1-1.2", "2c7c", "9999", {{0, "ttyUSB0"}}); }, "1-1.2",
       &modem_UNKNOW},
      {"unknown ids, interface 0 without a node",
       [](Sandbox& b) { b.add_usb_modem("1-1.2", "2c7c", "9999", {{0, ""}, {1, "ttyUSB1"}}); },
       "1-1.2", nullptr},
      {"PCI ids win over a usbnode tree of the same bus",
       [](Sandbox& b) {
         b.add_pci_modem("0000:01:00.0", "0x17cb", "0x0308");
         b.add_usb_modem("0000:01:00.0", "2c7c", "0125", kEc25Interfaces);
       },
       "0000:01:00.0", &modem_PCIE_RM520N},
      {"PCIe EM160R", [](Sandbox& b) { b.add_pci_modem("0000:02:00.0", "0x17cb", "0x0304"); },
       "0000:02:00.0", &modem_PCIE_EM160R},
      {"nothing attached", [](Sandbox&) {}, "1-1.2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh root, or the trees of earlier cases would still be found.
    Sandbox box;
    c.setup(box);
    // The names give a readable failure message, but only the pointer comparison below tells the
    // PCIe RM520N from the USB record of the same name.
    EXPECT_STREQ(name_of(c.expected), name_of(find_modem_by_bus(c.bus)));
    EXPECT_EQ(c.expected, find_modem_by_bus(c.bus));
  }
}

TEST(ModemLookup, IdsAreReadAsHexFromUsbAndPciAttributes) {
  Sandbox box;
  box.add_usb_modem("1-1.2", "2c7c", "0125", kEc25Interfaces);
  box.add_pci_modem("0000:01:00.0", "0x17cb", "0x0308");
  uint32_t vendor = 0, product = 0;
  // The USB attribute is bare and the PCI one has a 0x prefix, yet both are hexadecimal: "0125"
  // must become 0x125, which is 293, not 125.
  ASSERT_EQ(0, get_modem_id("1-1.2", vendor, product));
  EXPECT_EQ(0x2c7cu, vendor);
  EXPECT_EQ(0x0125u, product);
  ASSERT_EQ(0, get_modem_id("0000:01:00.0", vendor, product));
  EXPECT_EQ(0x17cbu, vendor);
  EXPECT_EQ(0x0308u, product);
}

// Each bad bus has matching attribute files where its path would lead if it were used.
TEST(ModemLookup, BusThatIsNotANameHasNoIds) {
  Sandbox box;
  // Taken below /tmp/usbnode, "../x" and "../../tmp/x" lead to /tmp/x, the empty name and "." to
  // /tmp/usbnode itself, and ".." to /tmp. With valid ids in each place, -1 can only come from
  // refusing the name.
  for (const char* dir : {"/tmp/x/node", "/tmp/usbnode/node", "/tmp/node"}) {
    box.write(std::string(dir) + "/idVendor", "2c7c\n");
    box.write(std::string(dir) + "/idProduct", "0125\n");
  }
  for (const char* bus : {"", "../x", ".", "..", "../../tmp/x"}) {
    SCOPED_TRACE(bus);
    uint32_t vendor = 7, product = 7;
    EXPECT_EQ(-1, get_modem_id(bus, vendor, product));
    EXPECT_EQ(nullptr, find_modem_by_bus(bus));
    std::string device;
    EXPECT_EQ(-1, find_device_by_port(bus, device, 0));
  }
}

TEST(ModemLookup, BusListTakesTheFirstNonEmptySource) {
  struct Case {
    const char* label;
    const char* usbnode;  // nullptr: no tarnmodem config
    const char* build_in;
    const char* usb_port;
    int result;
    std::string list;
  };
  const std::string long_list =
      "1-1.1,1-1.2,1-1.3,1-1.4,1-1.5,1-1.6,1-1.7,1-1.8,1-1.9,2-1.1,2-1.2,2-1.3";
  // The sources are tried in the order of the columns. The cut goes by characters, not by pieces:
  // ten pieces with their commas take 60 characters, so the 63 kept end in "2-1", the start of the
  // eleventh piece.
  const Case cases[] = {
      {"configured list first", "2-1.4", "0000:01:00.0", "1-1.2", 0, "2-1.4"},
      {"built-in ports next", nullptr, "0000:01:00.0,1-1.2", "1-1.3", 0, "0000:01:00.0,1-1.2"},
      {"empty option falls through", "", "", "1-1.3", 0, "1-1.3"},
      {"nothing anywhere", "", "", "", -1, ""},
      {"cut to 63 characters", long_list.c_str(), "", "", 0, long_list.substr(0, 63)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    if (c.usbnode) set_usbnode_option(box, c.usbnode);
    box.write("/proc/tarn-hw-info/build-in-modem", std::string(c.build_in) + "\n");
    box.write("/proc/tarn-hw-info/usb-port", std::string(c.usb_port) + "\n");
    // The old content must not survive a failure: in the case with nothing anywhere the list has
    // to come back empty along with the -1.
    std::string list = "stale";
    EXPECT_EQ(c.result, get_bus_list(list));
    EXPECT_EQ(c.list, list);
  }
}

TEST(ModemLookup, WalkSkipsTheUsbPathOfABuiltInModemAfterItsPciAddress) {
  struct Case {
    const char* list;
    const char* build_in;
    int result;
    std::vector<std::string> visited;
  };
  // The USB path is skipped only if it comes after the PCI address in the list and the built-in
  // list names both. With the order reversed, an empty built-in list, or one that names just the
  // USB path, both are visited.
  const Case cases[] = {
      {"0000:01:00.0,1-1.2", "0000:01:00.0,1-1.2", 0, {"0000:01:00.0:PCIE"}},
      {"1-1.2,0000:01:00.0", "0000:01:00.0,1-1.2", 0, {"1-1.2:EC25", "0000:01:00.0:PCIE"}},
      {"0000:01:00.0,1-1.2", "", 0, {"0000:01:00.0:PCIE", "1-1.2:EC25"}},
      {"0000:01:00.0,1-1.2", "1-1.2", 0, {"0000:01:00.0:PCIE", "1-1.2:EC25"}},
      {",1-1.9,,1-1.2,", "", 0, {"1-1.2:EC25"}},  // no record for 1-1.9; empty pieces dropped
      {"", "", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " built-in " + c.build_in);
    Sandbox box;
    box.add_usb_modem("1-1.2", "2c7c", "0125", kEc25Interfaces);
    box.add_pci_modem("0000:01:00.0", "0x17cb", "0x0308");
    set_usbnode_option(box, c.list);
    box.write("/proc/tarn-hw-info/build-in-modem", std::string(c.build_in) + "\n");
    // An empty last source keeps the lookup from falling back to other ports, so the case with an
    // empty list and no built-in modem really ends in -1.
    box.write("/proc/tarn-hw-info/usb-port", "\n");
    std::vector<std::string> visited;
    int result = for_each_modem([&](const std::string& bus, const modem_desc& desc) {
      // The bus type is preferred over the model name, so a visit reads "0000:01:00.0:PCIE" or
      // "1-1.2:EC25" and shows which kind of record was passed.
      visited.push_back(bus + ":" + (desc.bus_type ? desc.bus_type : desc.name));
    });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.visited, visited);
  }
}

TEST(ModemLookup, BuiltInTestComparesWholePieces) {
  Sandbox box;
  box.write("/proc/tarn-hw-info/build-in-modem", "0000:01:00.0,1-1.2\n");
  EXPECT_EQ(1, modem_is_build_in("1-1.2"));
  EXPECT_EQ(1, modem_is_build_in("0000:01:00.0"));
  // "1-1" is the beginning of the listed "1-1.2", so a plain substring search would wrongly accept
  // it.
  EXPECT_EQ(0, modem_is_build_in("1-1"));
  EXPECT_EQ(0, modem_is_build_in("1-1.3"));
  // Without the file no modem counts as built in; the answer is 0, not an error.
  box.remove("/proc/tarn-hw-info/build-in-modem");
  EXPECT_EQ(0, modem_is_build_in("1-1.2"));
}

TEST(ModemLookup, DeviceNodeOfAPort) {
  Sandbox box;
  box.add_usb_modem("1-1.2", "2c7c", "0125", kEc25Interfaces);
  box.add_pci_modem("0000:01:00.0", "0x17cb", "0x0308");
  // A PCI tree links elsewhere; links are never followed, whatever they are called.
  const std::string pci = box.path("/sys/bus/pci/devices/0000:01:00.0");
  ::mkdir(box.path("/tmp/elsewhere").c_str(), 0755);
  ::mkdir(box.path("/tmp/elsewhere/ttyUSB7").c_str(), 0755);
  // Both links lead to a directory holding ttyUSB7, and the second is itself named like a tty.
  // Following or counting either would give port 0 of the PCI modem a device, where the table
  // expects -1.
  ASSERT_EQ(0, ::symlink(box.path("/tmp/elsewhere").c_str(), (pci + "/subsystem").c_str()));
  ASSERT_EQ(0, ::symlink(box.path("/tmp/elsewhere").c_str(), (pci + "/ttyACM9").c_str()));

  struct Case {
    const char* bus;
    int port;
    int result;
    const char* device;
  };
  // On USB the port is the interface number. On PCIe, ports 2 and 3 give the mhi nodes, and port 0
  // succeeds only with a tty below the device. A failed lookup leaves the device empty.
  const Case cases[] = {
      {"1-1.2", 2, 0, "/dev/ttyUSB2"},
      {"1-1.2", 4, 0, "/dev/cdc-wdm0"},
      {"0000:01:00.0", 2, 0, "/dev/mhi_DUN"},
      {"0000:01:00.0", 3, 0, "/dev/mhi_QMI0"},
      {"0000:01:00.0", 0, -1, ""},
      {"1-1.9", 2, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + " port " + std::to_string(c.port));
    std::string device;
    EXPECT_EQ(c.result, find_device_by_port(c.bus, device, c.port));
    EXPECT_EQ(c.device, device);
  }

  // A real tty below the PCI device does count for port 0.
  ::mkdir((pci + "/wwan0").c_str(), 0755);
  ::mkdir((pci + "/wwan0/ttyUSB5").c_str(), 0755);
  // This check has to follow the table: once ttyUSB5 exists, the case that expects -1 for port 0
  // no longer holds. The tty lies one directory further down, so the search must descend into
  // wwan0.
  std::string device;
  EXPECT_EQ(0, find_device_by_port("0000:01:00.0", device, 0));
  EXPECT_EQ("/dev/ttyUSB5", device);
}

}  // namespace

// Names derived from a bus, protocol names, and the ports and protocols lists.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/modem_table.h"
#include "modem/names.h"
#include "platform/json.h"
#include "support/sandbox.h"

using tarn_test::Sandbox;

namespace {

// Sorted keys and compact output give equal objects equal text, whatever order the keys were set
// in. If json_dumps fails and returns null, the result is an empty string.
std::string dump(json_t* value) {
  JsonText text(json_dumps(value, JSON_SORT_KEYS | JSON_COMPACT));
  return text ? text.get() : "";
}

TEST(Names, SectionAndInterfaceNamesOfABus) {
  struct Case {
    const char* bus;
    const char* section;
    const char* v4;
    const char* v6;
  };
  // '-' and '.' become '_', and everything from the first colon on is dropped, so both PCI
  // addresses give modem_0000. The long bus is cut to a section name of 31 characters, which loses
  // "_12". The _4 and _6 suffixes are added after the cut and so always survive.
  const Case cases[] = {
      {"1-1.2", "modem_1_1_2", "modem_1_1_2_4", "modem_1_1_2_6"},
      {"2-1.4", "modem_2_1_4", "modem_2_1_4_4", "modem_2_1_4_6"},
      {"0000:01:00.0", "modem_0000", "modem_0000_4", "modem_0000_6"},
      {"0000:02:00.0", "modem_0000", "modem_0000_4", "modem_0000_6"},
      {"1-1.2.3.4.5.6.7.8.9.10.11.12", "modem_1_1_2_3_4_5_6_7_8_9_10_11",
       "modem_1_1_2_3_4_5_6_7_8_9_10_11_4", "modem_1_1_2_3_4_5_6_7_8_9_10_11_6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    std::string section, v4, v6;
    EXPECT_EQ(0, bus_to_uci_section(c.bus, section));
    EXPECT_EQ(0, bus_to_interface_v4(c.bus, v4));
    EXPECT_EQ(0, bus_to_interface_v6(c.bus, v6));
    EXPECT_EQ(c.section, section);
    EXPECT_EQ(c.v4, v4);
    EXPECT_EQ(c.v6, v6);
  }
}

TEST(Names, NetworkDeviceOfAConfiguredModem) {
  struct Case {
    const char* label;
    const char* section;  // "config interface" body for the bus 2-1.4; nullptr: none
    int result;
    const char* ifname;
  };
  // For qmi the number of the cdc-wdm node selects the interface, so cdc-wdm1 gives wwan1, and a
  // tty gives no name at all. For ncm the number of the tty does not matter: ttyUSB1 still gives
  // wwan0. For 3g the name is built from the section.
  const Case cases[] = {
      {"3g", "\toption proto '3g'\n\toption device '/dev/ttyUSB3'\n", 0, "3g-modem_2_1_4"},
      {"qmi on cdc-wdm0", "\toption proto 'qmi'\n\toption device '/dev/cdc-wdm0'\n", 0, "wwan0"},
      {"qmi on cdc-wdm1", "\toption proto 'qmi'\n\toption device '/dev/cdc-wdm1'\n", 0, "wwan1"},
      {"qcm on mhi", "\toption proto 'qcm'\n\toption device '/dev/mhi_QMI0'\n", 0, "rmnet_mhi0"},
      {"ncm on a tty", "\toption proto 'ncm'\n\toption device '/dev/ttyUSB1'\n", 0, "wwan0"},
      {"qmi on a tty", "\toption proto 'qmi'\n\toption device '/dev/ttyUSB1'\n", -1, ""},
      {"no section", nullptr, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    if (c.section)
      box.write("/etc/config/network",
                "\nconfig interface 'lan'\n\toption proto 'static'\n\n"
                "config interface 'modem_2_1_4'\n" + std::string(c.section));
    std::string ifname;
    EXPECT_EQ(c.result, bus_to_ifname("2-1.4", ifname));
    EXPECT_EQ(c.ifname, ifname);
  }
}

TEST(Names, ProtocolNames) {
  // Each protocol is a single bit. A combination such as 3, which is qmi and qcm together, has no
  // name and gives "none", as do 0 and the unassigned 128; the call still returns 0.
  const std::vector<std::pair<int, const char*>> cases = {
      {1, "qmi"},    {2, "qcm"}, {4, "directip"}, {8, "wwan"}, {16, "callip"},
      {32, "ncm"},   {64, "3g"}, {3, "none"},     {0, "none"}, {128, "none"}};
  for (const auto& [proto, name] : cases) {
    std::string out;
    EXPECT_EQ(0, proto_to_string(proto, out));
    EXPECT_EQ(name, out) << proto;
  }
}

TEST(Names, ProtocolsListedThreeGFirstQcmLast) {
  struct Case {
    const modem_desc* desc;
    const char* json;
  };
  // The order is not that of the bit values, which would put qmi (1) and qcm (2) before 3g (64).
  // For QD91F, whose protocols byte is 0x63, ncm goes between qmi and qcm.
  const Case cases[] = {
      {&modem_EC25, R"({"protocols":["3g","qmi","qcm"]})"},
      {&modem_QD91F, R"({"protocols":["3g","qmi","ncm","qcm"]})"},
      {&modem_PCIE_RM520N, R"({"protocols":["qcm"]})"},
  };
  for (const Case& c : cases) {
    JsonPtr obj(json_object());
    EXPECT_EQ(0, get_modem_protos("1-1.2", *c.desc, obj.get()));
    EXPECT_EQ(c.json, dump(obj.get())) << c.desc->name;
  }
}

TEST(Names, PortsOfUsbAndPcieModems) {
  Sandbox box;
  box.add_usb_modem("1-1.2", "2c7c", "0125",
                    {{0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}, {4, "cdc-wdm0"}});
  box.add_pci_modem("0000:01:00.0", "0x17cb", "0x0308");
  // A PCIe module whose tree shows a tty instead of mhi nodes.
  box.write("/sys/bus/pci/devices/0000:02:00.0/vendor", "0x17cb\n");
  box.write("/sys/bus/pci/devices/0000:02:00.0/device", "0x0304\n");
  ::mkdir(box.path("/sys/bus/pci/devices/0000:02:00.0/wwan").c_str(), 0755);
  ::mkdir(box.path("/sys/bus/pci/devices/0000:02:00.0/wwan/ttyUSB0").c_str(), 0755);

  struct Case {
    const char* bus;
    const modem_desc* desc;
    const char* json;
  };
  // Ports without a node are left out: the RM520N has five ports but lists only its two mhi nodes.
  // Its record has data port 0, so there is no data_port key. A bus with nothing attached still
  // succeeds, with an empty device list.
  const Case cases[] = {
      {"1-1.2", &modem_EC25,
       R"({"at_port":"/dev/ttyUSB2","data_port":"/dev/ttyUSB3","devices":["/dev/ttyUSB0",)"
       R"("/dev/ttyUSB1","/dev/ttyUSB2","/dev/ttyUSB3","/dev/cdc-wdm0"]})"},
      {"0000:01:00.0", &modem_PCIE_RM520N,
       R"({"at_port":"/dev/mhi_DUN","devices":["/dev/mhi_DUN","/dev/mhi_QMI0"]})"},
      {"0000:02:00.0", &modem_PCIE_EM160R,
       R"({"at_port":"/dev/mhi_DUN","devices":["/dev/ttyUSB0","/dev/ttyUSB0","/dev/ttyUSB0",)"
       R"("/dev/ttyUSB0","/dev/ttyUSB0"]})"},
      {"1-1.9", &modem_EC25, R"({"devices":[]})"},
  };
  for (const Case& c : cases) {
    JsonPtr obj(json_object());
    EXPECT_EQ(0, get_modem_ports(c.bus, *c.desc, obj.get()));
    EXPECT_EQ(c.json, dump(obj.get())) << c.bus;
  }
}

TEST(Names, DevicesAndInterfacesOfProtocols) {
  Sandbox box;
  box.add_usb_modem("1-1.2", "2c7c", "0125",
                    {{0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}, {4, "cdc-wdm0"}});
  std::string out;
  // The protocol selects a port of the record, which is then looked up below the bus: qmi takes
  // the QMI port, 4 for the EC25, and 3g the data port, 3.
  EXPECT_EQ(0, proto_to_device("1-1.2", modem_EC25, PROTO_QMI, out));
  EXPECT_EQ("/dev/cdc-wdm0", out);
  EXPECT_EQ(0, proto_to_device("1-1.2", modem_EC25, PROTO_3G, out));
  EXPECT_EQ("/dev/ttyUSB3", out);

  // The reverse direction: from the device node back to the USB interface name, which is the bus,
  // a colon, the configuration 1 and the interface number. ttyUSB2 sits on interface 2, hence
  // 1-1.2:1.2.
  EXPECT_EQ(0, find_usbnode_by_device("1-1.2", modem_EC25, "/dev/ttyUSB2", out));
  EXPECT_EQ("1-1.2:1.2", out);
  EXPECT_EQ(0, find_usbnode_by_device("1-1.2", modem_EC25, "/dev/cdc-wdm0", out));
  EXPECT_EQ("1-1.2:1.4", out);
  // A failed search must leave the output alone, so a known value is put there first.
  out = "unchanged";
  EXPECT_EQ(-1, find_usbnode_by_device("1-1.2", modem_EC25, "/dev/ttyUSB9", out));
  EXPECT_EQ("unchanged", out);
}

TEST(Names, ControlDeviceFollowsThePcieMarker) {
  Sandbox box;
  std::string out;
  EXPECT_EQ(0, bus_to_device("0000:01:00.0", out));
  EXPECT_EQ("/dev/cdc-wdm0", out);
  // The marker file names one bus, and only that bus changes to the mhi device. Before it exists,
  // even a PCI address gets /dev/cdc-wdm0.
  box.write("/proc/tarn-hw-info/pcie-bus", "0000:01:00.0\n");
  EXPECT_EQ(0, bus_to_device("0000:01:00.0", out));
  EXPECT_EQ("/dev/mhi_QMI0", out);
  EXPECT_EQ(0, bus_to_device("1-1.2", out));
  EXPECT_EQ("/dev/cdc-wdm0", out);
}

TEST(Names, ModemDirIsCreatedWithMode0751) {
  Sandbox box;
  // The umask belongs to the whole process, so it is fixed for the calls and then restored. 022
  // removes only write bits that 0751 does not have; a stricter one such as 077 could turn the
  // result into 0700.
  mode_t saved = ::umask(022);
  EXPECT_EQ(0, make_modem_dir("1-1.2"));
  EXPECT_EQ(0, make_modem_dir("1-1.2"));  // existing directories are fine
  ::umask(saved);
  for (const char* dir : {"/tmp/usbnode/1-1.2", "/tmp/usbnode/1-1.2/modem"}) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(box.path(dir).c_str(), &st)) << dir;
    EXPECT_EQ(0751u, st.st_mode & 07777) << dir;
  }
  // Below /tmp/usbnode, ".." would put the directory at /tmp/modem, so the next check makes sure
  // that nothing was created there.
  EXPECT_EQ(-1, make_modem_dir(".."));
  EXPECT_FALSE(box.exists("/tmp/modem"));
}

TEST(Names, ImsiSplitsIntoThreeAndThreeDigits) {
  std::string mcc, mnc;
  // The split goes by position: the first three digits, then the next three. The parts are
  // strings, so the leading zero of 011 is kept.
  EXPECT_EQ(0, imsi_to_mcc_mnc("262011234567890", mcc, mnc));
  EXPECT_EQ("262", mcc);
  EXPECT_EQ("011", mnc);
}

}  // namespace

// The OpenWrt package: the staged install tree against the Makefile's list, the USB ids against
// the model table, the rpcd ACL against the methods the RPC host lists, and the package's shell
// scripts (init, hotplug, uci-defaults) on a sandbox root with stand-ins for procd's
// rc.common/procd.sh and the uci command line (tests/data/openwrt/).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modem/lookup.h"
#include "modem/modem_table.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/openwrt.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::wait_until;
using tarn_test::SandboxOptions;

using tarn_test::install;
using tarn_test::install_procd_stand_ins;
using tarn_test::lines_of;
using tarn_test::run_init;
using tarn_test::slurp;

const std::string kSource = TARN_SOURCE_DIR;
const std::string kFiles = tarn_test::package_files();
const std::string kStandIns = tarn_test::stand_ins();

// A program under the root that appends "<name> [arg]..." to /tmp/fake-calls.log.
void logging_fake(Sandbox& box, const std::string& router_path, const std::string& name) {
  box.write(router_path, "#!/bin/sh\nline='" + name +
                             "'\nfor a in \"$@\"; do line=\"$line [$a]\"; done\n"
                             "printf '%s\\n' \"$line\" >> \"$TARN_MODEM_ROOT/tmp/fake-calls.log\"\n");
  chmod(box.path(router_path).c_str(), 0755);
}

// --- install tree ------------------------------------------------------------------------

struct Listed {
  std::string path;  // router path of the file
  mode_t mode;
};

// "$(INSTALL_BIN) $(PKG_INSTALL_DIR)/usr/bin/tarn_modem $(1)/usr/bin/" lines of the install
// section; also checks that each file goes to the same place it was staged at.
std::vector<Listed> makefile_install_list(std::set<std::string>& dirs) {
  std::string makefile = slurp(kSource + "/openwrt/tarn-modem/Makefile");
  EXPECT_NE(std::string::npos, makefile.find("define Package/tarn-modem/install"));
  // Every package the Makefile builds (tarn-modem and its exporter collector) installs from the
  // one staged tree.
  std::string sections;
  for (size_t begin = makefile.find("define Package/"); begin != std::string::npos;
       begin = makefile.find("define Package/", begin + 1)) {
    size_t line_end = makefile.find('\n', begin);
    if (makefile.compare(line_end - 8, 8, "/install") != 0) continue;
    sections += makefile.substr(begin, makefile.find("endef", begin) - begin);
  }
  std::istringstream section(sections);
  const std::map<std::string, mode_t> modes = {
      {"$(INSTALL_BIN)", 0755}, {"$(INSTALL_DATA)", 0644}, {"$(INSTALL_CONF)", 0600}};
  const std::string staged = "$(PKG_INSTALL_DIR)", package = "$(1)";
  std::vector<Listed> listed;
  for (std::string line; std::getline(section, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "$(INSTALL_DIR)") {
      for (size_t i = 1; i < words.size(); ++i)
        if (words[i].rfind(package, 0) == 0) dirs.insert(words[i].substr(package.size()) + "/");
      continue;
    }
    auto mode = modes.find(words[0]);
    if (mode == modes.end()) continue;
    EXPECT_EQ(3u, words.size()) << line;
    if (words.size() != 3 || words[1].rfind(staged, 0) != 0 || words[2].rfind(package, 0) != 0) {
      ADD_FAILURE() << "not copied from the staged tree: " << line;
      continue;
    }
    std::string path = words[1].substr(staged.size()), target = words[2].substr(package.size());
    EXPECT_EQ(path.substr(0, path.rfind('/') + 1), target) << "installed elsewhere than staged: " << line;
    listed.push_back({path, mode->second});
  }
  return listed;
}

std::vector<std::string> staged_files(const std::string& stage) {
  std::string out;
  run_argv_capture({"find", stage, "-type", "f", "-o", "-type", "l"}, out, 1 << 16, 60000);
  std::vector<std::string> files;
  for (const std::string& line : lines_of(out)) files.push_back(line.substr(stage.size()));
  return files;
}

TEST(OpenwrtPackage, StagedInstallTreeIsExactlyTheMakefileList) {
  Sandbox box;
  const std::string stage = box.path("/stage");
  std::string out;
  ASSERT_EQ(0, run_argv_capture({"env", "DESTDIR=" + stage, "cmake", "--install", TARN_BUILD_DIR,
                                 "--prefix", "/usr"},
                                out, 1 << 16, 120000))
      << out;

  std::set<std::string> dirs;
  std::vector<Listed> listed = makefile_install_list(dirs);
  ASSERT_FALSE(listed.empty());
  std::set<std::string> listed_paths;
  for (const Listed& file : listed) {
    listed_paths.insert(file.path);
    struct stat st{};
    ASSERT_EQ(0, lstat((stage + file.path).c_str(), &st)) << file.path << " was not staged";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file.path;
    EXPECT_EQ(file.mode, st.st_mode & 07777) << file.path;
    EXPECT_EQ(1u, dirs.count(file.path.substr(0, file.path.rfind('/') + 1)))
        << "no $(INSTALL_DIR) for " << file.path;
  }
  for (const std::string& path : staged_files(stage))
    EXPECT_EQ(1u, listed_paths.count(path)) << path << " is staged but not packaged";
  for (const char* needed : {"/usr/bin/tarn_modem", "/usr/lib/libtarn_modem_core.so", "/usr/lib/tarn_modem.so",
                             "/usr/libexec/rpcd/tarn.modem", "/etc/init.d/tarn-modem",
                             "/usr/sbin/tarn-sms-manager", "/etc/init.d/tarn-sms-manager",
                             "/etc/init.d/tarn-smsd", "/etc/forward",
                             "/usr/share/rpcd/acl.d/tarn-modem.json"})
    EXPECT_EQ(1u, listed_paths.count(needed)) << needed;
}

TEST(OpenwrtPackage, UsbIdsAreTheUsbRecordsOfTheModelTable) {
  std::vector<std::string> expected;
  for (const modem_desc* d = modem_head; d; d = d->next) {
    if (d->bus_type || modem_is_unknow(d)) continue;
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", d->vendor_id, d->product_id);
    expected.push_back(id);
  }
  EXPECT_EQ(expected, lines_of(slurp(std::string(TARN_BUILD_DIR) + "/openwrt/usb-ids")));
}

// --- rpcd ACL ----------------------------------------------------------------------------

std::vector<std::string> acl_methods(json_t* acl, const char* group, const char* access) {
  std::vector<std::string> names;
  json_t* list = json_object_get(
      json_object_get(json_object_get(json_object_get(acl, group), access), "ubus"), "tarn.modem");
  EXPECT_TRUE(json_is_array(list)) << group << "." << access;
  size_t i;
  json_t* name;
  json_array_foreach(list, i, name) names.push_back(json_string_value(name));
  return names;
}

TEST(OpenwrtPackage, AclPutsEveryListedMethodInExactlyOneGroup) {
  Sandbox box;
  RunResult listed = box.run({"tarn_modem_rpc", "list"});
  ASSERT_EQ(0, listed.status) << listed.err;
  JsonPtr methods(json_loads(listed.out.c_str(), 0, nullptr));
  ASSERT_TRUE(json_is_object(methods.get()));
  JsonPtr acl(json_load_file((kFiles + "/tarn-modem.acl.json").c_str(), 0, nullptr));
  ASSERT_TRUE(json_is_object(acl.get()));

  std::map<std::string, std::vector<std::string>> groups_of;
  for (const std::string& m : acl_methods(acl.get(), "tarn-modem-read", "read"))
    groups_of[m].push_back("read");
  for (const std::string& m : acl_methods(acl.get(), "tarn-modem-write", "write"))
    groups_of[m].push_back("write");

  const char* method;
  json_t* args;
  json_object_foreach(methods.get(), method, args) {
    const std::string name = method;
    // Reading methods are exactly the get_* ones (get_level_config among them).
    const std::string group = name.rfind("get_", 0) == 0 ? "read" : "write";
    EXPECT_EQ(std::vector<std::string>{group}, groups_of[name]) << name;
  }
  for (const auto& [name, groups] : groups_of)
    EXPECT_NE(nullptr, json_object_get(methods.get(), name.c_str()))
        << name << " is in the ACL but not a method";
}

// --- init script -------------------------------------------------------------------------

std::vector<std::string> fake_calls_of(const Sandbox& box, const std::string& name) {
  std::vector<std::string> calls;
  for (const std::string& line : box.fake_calls())
    if (line.rfind(name + " ", 0) == 0 || line == name) calls.push_back(line);
  return calls;
}

TEST(OpenwrtPackage, InitScriptRunsInitOnceAtBootAndAgainOnReload) {
  Sandbox box;
  install_procd_stand_ins(box);
  install(box, kFiles + "/tarn-modem.init", "/etc/init.d/tarn-modem", 0755);
  logging_fake(box, "/usr/bin/tarn_modem", "tarn_modem");
  EXPECT_NE(std::string::npos, slurp(kFiles + "/tarn-modem.init").find("#!/bin/sh /etc/rc.common\n"));

  RunResult boot = run_init(box, "tarn-modem", "boot");
  ASSERT_EQ(0, boot.status) << boot.err;
  // No USB modem seen yet: the plain init, which walks every modem.
  EXPECT_TRUE(wait_until([&] { return !fake_calls_of(box, "tarn_modem").empty(); }, 20));
  EXPECT_EQ(std::vector<std::string>{"tarn_modem [init]"}, fake_calls_of(box, "tarn_modem"));
  EXPECT_NE(std::string::npos,
            box.read("/tmp/procd-calls.log").find("procd_add_reload_trigger [tarnmodem]"));

  // A port hotplug has seen, with its modem present, is named so init finds a modem there.
  box.write("/tmp/tarn-modem/usb-ports", "1-1.3,1-1.4\n");
  box.write("/tmp/usbnode/1-1.4/node/idVendor", "2c7c\n");
  RunResult reload = run_init(box, "tarn-modem", "reload");
  ASSERT_EQ(0, reload.status) << reload.err;
  EXPECT_TRUE(wait_until([&] { return fake_calls_of(box, "tarn_modem").size() == 2; }, 20));
  EXPECT_EQ((std::vector<std::string>{"tarn_modem [init]", "tarn_modem [-B] [1-1.4] [init]"}),
            fake_calls_of(box, "tarn_modem"));
}

// The watchdog: one procd instance, respawned without limit, whose stop waits for the step in
// progress.
TEST(OpenwrtPackage, WatchdogInitScriptStartsOneRespawnedInstance) {
  Sandbox box;
  install_procd_stand_ins(box);
  install(box, kFiles + "/tarn-modem-watchdog.init", "/etc/init.d/tarn-modem-watchdog", 0755);
  RunResult boot = run_init(box, "tarn-modem-watchdog", "boot");
  ASSERT_EQ(0, boot.status) << boot.err;
  EXPECT_EQ(lines_of(box.read("/tmp/procd-calls.log")),
            (std::vector<std::string>{
                "procd_open_service [tarn-modem-watchdog]",
                "procd_open_instance [watchdog]",
                "procd_set_param [command] [" + box.root() + "/usr/bin/tarn_modem] [watchdog]",
                "procd_set_param [respawn] [3600] [5] [0]",
                "procd_set_param [term_timeout] [60]",
                "procd_set_param [stderr] [1]",
                "procd_close_instance",
                "procd_close_service",
            }));
}

TEST(OpenwrtPackage, SmsManagerIsOneRespawnedProcdInstance) {
  Sandbox box;
  install_procd_stand_ins(box);
  install(box, kFiles + "/tarn-sms-manager.init", "/etc/init.d/tarn-sms-manager", 0755);
  RunResult start = run_init(box, "tarn-sms-manager", "start");
  ASSERT_EQ(0, start.status) << start.err;
  EXPECT_EQ((std::vector<std::string>{
                "procd_open_service [tarn-sms-manager]", "procd_open_instance",
                "procd_set_param [command] [" + box.root() + "/usr/sbin/tarn-sms-manager]",
                "procd_set_param [respawn] [3600] [5] [0]", "procd_close_instance",
                "procd_close_service"}),
            lines_of(box.read("/tmp/procd-calls.log")));
}

// --- hotplug -----------------------------------------------------------------------------

constexpr char kUsbRoot[] = "/devices/platform/1e1c0000.xhci/usb1";  // DEVPATH: below /sys

struct HotplugDevice {
  std::string bus;           // "1-1.2"
  std::string product;       // PRODUCT: "2c7c/125/318"
  std::vector<std::pair<int, std::string>> interfaces;  // number, child ("ttyUSB2", "" none)
};

std::string device_path(const HotplugDevice& d) { return std::string(kUsbRoot) + "/1-1/" + d.bus; }

// The device's sysfs directory as the kernel lays it out: idVendor/idProduct, one directory
// per interface, the port's tty under it (ttyACM under "tty/", cdc-wdm under "usbmisc/").
void add_sysfs_device(Sandbox& box, const HotplugDevice& d, const std::string& vid,
                      const std::string& pid) {
  const std::string dir = "/sys" + device_path(d);
  box.write(dir + "/idVendor", vid + "\n");
  box.write(dir + "/idProduct", pid + "\n");
  for (const auto& [n, child] : d.interfaces) {
    std::string iface = dir + "/" + d.bus + ":1." + std::to_string(n);
    box.write(iface + "/bInterfaceNumber", std::to_string(n) + "\n");
    if (child.rfind("ttyACM", 0) == 0) box.write(iface + "/tty/" + child + "/dev", "166:0\n");
    else if (child.rfind("cdc-wdm", 0) == 0) box.write(iface + "/usbmisc/" + child + "/dev", "180:0\n");
    else if (!child.empty()) box.write(iface + "/" + child + "/port_number", "0\n");
  }
}

RunResult hotplug(Sandbox& box, const std::string& action, const std::string& devpath,
                  const std::string& product, const std::string& interface_class) {
  std::string name = devpath.substr(devpath.rfind('/') + 1);
  std::vector<std::string> env = {"ACTION=" + action, "DEVPATH=" + devpath,
                                  "DEVICENAME=" + name, "PRODUCT=" + product,
                                  "SUBSYSTEM=usb", "TYPE=0/0/0"};
  if (!interface_class.empty()) env.push_back("INTERFACE=" + interface_class);
  return box.run({"sh", box.path("/etc/hotplug.d/usb/30-tarn-modem")}, "", env);
}

// What procd delivers for a device: the device's add, then each interface's add and bind.
// gap: the time between two interface events (a slow router's).
void plug(Sandbox& box, const HotplugDevice& d,
          std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  ASSERT_EQ(0, hotplug(box, "add", device_path(d), d.product, "").status);
  for (const char* action : {"add", "bind"})
    for (const auto& [n, child] : d.interfaces) {
      std::this_thread::sleep_for(gap);
      ASSERT_EQ(0, hotplug(box, action, device_path(d) + "/" + d.bus + ":1." + std::to_string(n),
                           d.product, "255/255/255")
                       .status);
    }
}

void unplug(Sandbox& box, const HotplugDevice& d) {
  for (const auto& [n, child] : d.interfaces)
    ASSERT_EQ(0, hotplug(box, "remove", device_path(d) + "/" + d.bus + ":1." + std::to_string(n),
                         d.product, "255/255/255")
                     .status);
  ASSERT_EQ(0, hotplug(box, "remove", device_path(d), d.product, "").status);
}

std::vector<std::string> info_modems(Sandbox& box) {
  RunResult r = box.run({"tarn_modem_rpc", "call", "get_info"}, "{}");
  EXPECT_EQ(0, r.status) << r.err;
  JsonPtr info(json_loads(r.out.c_str(), 0, nullptr));
  std::vector<std::string> out;
  size_t i;
  json_t* modem;
  json_array_foreach(json_object_get(info.get(), "modems"), i, modem) {
    const char* bus = json_string_value(json_object_get(modem, "bus"));
    const char* name = json_string_value(json_object_get(modem, "vendor"));
    out.push_back(std::string(bus ? bus : "?") + " " + (name ? name : "?"));
  }
  return out;
}

// The package's hotplug script on a stock router: no board facts of its own, so the bus list
// is the ports hotplug has seen; tarn_modem and logger log their calls.
void install_hotplug(Sandbox& box) {
  box.remove("/proc/tarn-hw-info");
  install(box, kFiles + "/tarn-modem.hotplug", "/etc/hotplug.d/usb/30-tarn-modem", 0644);
  box.write("/usr/share/tarn-modem/usb-ids", slurp(std::string(TARN_BUILD_DIR) + "/openwrt/usb-ids"));
  logging_fake(box, "/usr/bin/tarn_modem", "tarn_modem");
  logging_fake(box, "/bin/logger", "logger");
}

TEST(OpenwrtPackage, HotplugBuildsTheNodeTreeTheLookupFindsAndRemovesIt) {
  Sandbox box;
  install_hotplug(box);
  box.start_sim("ec25", {"/dev/ttyUSB2"});

  const HotplugDevice ec25{"1-1.2", "2c7c/125/318",
                           {{0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"},
                            {4, "cdc-wdm0"}}};
  // Not in the model table, but its interface 0 is a serial port (cdc-acm).
  const HotplugDevice unknown{"1-1.4", "1e0e/9001/0", {{0, "ttyACM0"}, {1, ""}}};
  // A USB stick: neither a known id nor a serial port.
  const HotplugDevice stick{"1-1.5", "781/5567/100", {{0, ""}}};
  add_sysfs_device(box, ec25, "2c7c", "0125");
  add_sysfs_device(box, unknown, "1e0e", "9001");
  add_sysfs_device(box, stick, "0781", "5567");
  plug(box, ec25);
  plug(box, unknown);
  plug(box, stick);

  EXPECT_EQ("2c7c\n", box.read("/tmp/usbnode/1-1.2/node/idVendor"));
  EXPECT_EQ("0125\n", box.read("/tmp/usbnode/1-1.2/node/idProduct"));
  EXPECT_EQ("1e0e\n", box.read("/tmp/usbnode/1-1.4/node/idVendor"));
  EXPECT_EQ("9001\n", box.read("/tmp/usbnode/1-1.4/node/idProduct"));
  EXPECT_FALSE(box.exists("/tmp/usbnode/1-1.5"));
  EXPECT_EQ("1-1.2,1-1.4\n", box.read("/tmp/tarn-modem/usb-ports"));
  EXPECT_EQ((std::vector<std::string>{"1-1.2 quectel", "1-1.4 UNKNOW"}), info_modems(box));

  // One init per modem, however many interfaces bound.
  auto inits = [&] { return fake_calls_of(box, "tarn_modem"); };
  EXPECT_TRUE(wait_until([&] { return inits().size() >= 2; }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<std::string> calls = inits();
  std::multiset<std::string> started(calls.begin(), calls.end());
  EXPECT_EQ((std::multiset<std::string>{"tarn_modem [-B] [1-1.2] [init]",
                                        "tarn_modem [-B] [1-1.4] [init]"}),
            started);

  box.write("/tmp/usbnode/1-1.2/modem/imei", "861234567890123\n");
  unplug(box, ec25);
  EXPECT_FALSE(box.exists("/tmp/usbnode/1-1.2"));
  EXPECT_EQ(std::vector<std::string>{"1-1.4 UNKNOW"}, info_modems(box));
  // The port stays known: the next modem plugged there is looked for there.
  EXPECT_EQ("1-1.2,1-1.4\n", box.read("/tmp/tarn-modem/usb-ports"));
}

// A slow router: a modem's interface events come over more than the 2 s an init waits for
// the rest, yet a single init runs once they are over.
TEST(OpenwrtPackage, HotplugStartsOneInitForInterfacesBindingSlowly) {
  Sandbox box;
  install_hotplug(box);
  const HotplugDevice ec25{"1-1.2", "2c7c/125/318",
                           {{0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}}};
  add_sysfs_device(box, ec25, "2c7c", "0125");
  plug(box, ec25, std::chrono::milliseconds(500));  // 8 events, 4 s

  auto inits = [&] { return fake_calls_of(box, "tarn_modem"); };
  EXPECT_TRUE(wait_until([&] { return !inits().empty(); }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(std::vector<std::string>{"tarn_modem [-B] [1-1.2] [init]"}, inits());
}

// --- rpcd timeout ------------------------------------------------------------------------

TEST(OpenwrtPackage, UciDefaultsRaisesTheRpcdTimeoutButNeverLowersIt) {
  struct Case {
    const char* store;    // uci stand-in contents
    const char* timeout;  // expected value afterwards ("" none)
    bool raised;
  };
  const Case cases[] = {
      {"rpcd.@rpcd[0]=rpcd\nrpcd.@rpcd[0].timeout=30\n", "400", true},
      {"rpcd.@rpcd[0]=rpcd\n", "400", true},  // unset: rpcd's own 120 s
      {"rpcd.@rpcd[0]=rpcd\nrpcd.@rpcd[0].timeout=400\n", "400", false},
      {"rpcd.@rpcd[0]=rpcd\nrpcd.@rpcd[0].timeout=600\n", "600", false},
      {"", "", false},  // no rpcd section: nothing to change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    Sandbox box;
    install(box, kStandIns + "/uci", "/bin/uci", 0755);
    logging_fake(box, "/bin/logger", "logger");
    install(box, kFiles + "/tarn-modem.uci-defaults", "/etc/uci-defaults/90-tarn-modem", 0644);
    box.write("/etc/uci-stand-in", c.store);
    // uci-defaults scripts are sourced by a shell; status 0 lets them be deleted.
    RunResult r = box.run({"sh", "-c", ". " + box.path("/etc/uci-defaults/90-tarn-modem")});
    EXPECT_EQ(0, r.status) << r.err;
    RunResult now = box.run({"uci", "-q", "get", "rpcd.@rpcd[0].timeout"});
    EXPECT_EQ(std::string(c.timeout) + (*c.timeout ? "\n" : ""), now.out);
    EXPECT_EQ(c.raised, box.exists("/tmp/tarn-modem.rpcd-restart"));
    EXPECT_EQ(c.raised ? "set rpcd.@rpcd[0].timeout=400\ncommit rpcd\n" : "",
              box.read("/tmp/uci-calls.log"));
  }
}

}  // namespace

// Root mapping, small files and board facts against a temporary root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/root.h"
#include "support/temp_root.h"

using tarn_test::TempRoot;

namespace {

// Checks the platform helpers against a throwaway directory: mapping router paths below
// TARN_MODEM_ROOT, reading and writing small files, walking directories, board facts and random
// identifiers. The board and file tests lay out router files through TempRoot, call a helper with
// the plain router path, then compare the result or the file left behind. The path tests set the
// variable themselves through EnvRoot, which puts the former state back at the end of its scope.
// The environment is shared by the whole process, so a value left over would redirect later tests.
struct EnvRoot {
  explicit EnvRoot(const char* value) {
    // The value is copied because a later setenv may invalidate the pointer getenv returned. The
    // comma keeps both assignments under the if.
    if (const char* old = std::getenv("TARN_MODEM_ROOT")) saved = old, had = true;
    // A null value means the variable is unset, which the tests tell apart from an empty string.
    if (value)
      setenv("TARN_MODEM_ROOT", value, 1);
    else
      unsetenv("TARN_MODEM_ROOT");
  }
  ~EnvRoot() {
    if (had)
      setenv("TARN_MODEM_ROOT", saved.c_str(), 1);
    else
      unsetenv("TARN_MODEM_ROOT");
  }
  std::string saved;
  // Tells a variable that was set but empty from one that was not set at all; saved is empty in
  // both cases.
  bool had = false;
};

// Exceptions match whole path components: /proc/net and what lies below it stay put, while
// /proc/netstat moves under the root. A process directory counts only if its name is all digits,
// so /proc/1234 stays and /proc/12a4 moves. Relative and empty paths come back unchanged, and a
// root ending in a slash does not double it.
TEST(RootPath, MapsRouterPathsButNotKernelNetworkTables) {
  struct Case {
    const char* root;
    const char* router_path;
    const char* expected;
  } cases[] = {
      {"/tmp/r", "/etc/config/network", "/tmp/r/etc/config/network"},
      {"/tmp/r/", "/etc/config/network", "/tmp/r/etc/config/network"},
      {"/tmp/r", "/dev/ttyUSB2", "/tmp/r/dev/ttyUSB2"},
      {"/tmp/r", "/", "/tmp/r/"},
      {"/tmp/r", "/proc/tarn-hw-info/sim", "/tmp/r/proc/tarn-hw-info/sim"},
      {"/tmp/r", "/proc/net", "/proc/net"},
      {"/tmp/r", "/proc/net/route", "/proc/net/route"},
      {"/tmp/r", "/proc/netstat", "/tmp/r/proc/netstat"},
      {"/tmp/r", "/proc/1234/cmdline", "/proc/1234/cmdline"},
      {"/tmp/r", "/proc/1234", "/proc/1234"},
      {"/tmp/r", "/proc/12a4/cmdline", "/tmp/r/proc/12a4/cmdline"},
      {"/tmp/r", "/proc/", "/tmp/r/proc/"},
      {"/tmp/r", "/proc/self/cmdline", "/tmp/r/proc/self/cmdline"},
      {"/tmp/r", "/sys/class/net/wwan0/statistics/rx_bytes", "/sys/class/net/wwan0/statistics/rx_bytes"},
      {"/tmp/r", "/sys/class/network", "/tmp/r/sys/class/network"},
      {"/tmp/r", "/sys/bus/pci/devices", "/tmp/r/sys/bus/pci/devices"},
      {"/tmp/r", "/tmp/usbnode/1-1.2/node", "/tmp/r/tmp/usbnode/1-1.2/node"},
      {"/tmp/r", "/etc/spool/sms/incoming", "/tmp/r/etc/spool/sms/incoming"},
      {"/tmp/r", "/var/run/modem/apn-config.json", "/tmp/r/var/run/modem/apn-config.json"},
      {"/tmp/r", "/tmp/run/x", "/tmp/r/tmp/run/x"},
      {"/tmp/r", "/usr/share/nftables.d/chain-pre", "/tmp/r/usr/share/nftables.d/chain-pre"},
      {"/tmp/r", "relative/file", "relative/file"},
      {"/tmp/r", "", ""},
      {"", "/etc/config/network", "/etc/config/network"},
      {"/", "/etc/config/network", "/etc/config/network"},
      {nullptr, "/etc/config/network", "/etc/config/network"},
  };
  for (const Case& c : cases) {
    // Built anew for every row, so its destructor restores the variable before the next row sets
    // its own root.
    EnvRoot env(c.root);
    EXPECT_EQ(root_path(c.router_path), c.expected) << "root " << (c.root ? c.root : "(unset)");
  }
}

// The prefix has to be looked up on every call: a value cached at first use would still give
// /tmp/one after the switch to /tmp/two. The direct setenv and unsetenv calls are undone by
// EnvRoot as well, since it restores the state from before the test.
TEST(RootPath, FollowsTheVariableWithinOneProcess) {
  EnvRoot first("/tmp/one");
  EXPECT_EQ(root_prefix(), "/tmp/one");
  EXPECT_EQ(root_path("/var/run/x"), "/tmp/one/var/run/x");
  setenv("TARN_MODEM_ROOT", "/tmp/two", 1);
  EXPECT_EQ(root_path("/var/run/x"), "/tmp/two/var/run/x");
  unsetenv("TARN_MODEM_ROOT");
  EXPECT_EQ(root_prefix(), "");
  EXPECT_EQ(root_path("/var/run/x"), "/var/run/x");
}

// The size counts a terminator, as for a C buffer, so at most size - 1 characters come back: size
// 6 gives "first", size 1 gives an empty string, and "abc" needs size 4 to arrive whole. Line
// endings are removed, including the carriage return of "dual\r\n".
TEST(Files, ReadOneLineCutsAtSizeMinusOne) {
  TempRoot root;
  root.write("/etc/a", "first line\nsecond\n");
  root.write("/etc/crlf", "dual\r\n");
  root.write("/etc/noeol", "abc");
  root.write("/etc/empty", "");
  struct Case {
    const char* path;
    size_t size;
    const char* expected;
  } cases[] = {
      {"/etc/a", 64, "first line"}, {"/etc/a", 6, "first"}, {"/etc/a", 1, ""},
      {"/etc/crlf", 16, "dual"},    {"/etc/noeol", 4, "abc"}, {"/etc/noeol", 3, "ab"},
      {"/etc/empty", 16, ""},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the result replaces old content, even where the
    // expected line is empty.
    std::string out = "stale";
    EXPECT_EQ(read_file_oneline(c.path, out, c.size), 0) << c.path;
    EXPECT_EQ(out, c.expected) << c.path << " size " << c.size;
  }
  std::string out = "stale";
  // A failed read also clears the output, so a caller that ignores the -1 does not go on with an
  // old value.
  EXPECT_EQ(read_file_oneline("/etc/missing", out, 16), -1);
  EXPECT_EQ(out, "");
}

// Here the size is a plain byte limit with nothing set aside for a terminator: 5 yields five
// bytes. The return value is the number of bytes read, 10004 for the whole file.
TEST(Files, ReadFileReturnsAtMostSizeBytes) {
  TempRoot root;
  std::string big(10000, 'x');
  // A different ending shows that the last bytes of a long file arrive, not just the right number
  // of them.
  big += "tail";
  root.write("/tmp/big", big);
  std::string out;
  EXPECT_EQ(read_file("/tmp/big", out, 5), 5);
  EXPECT_EQ(out, "xxxxx");
  EXPECT_EQ(read_file("/tmp/big", out, 1 << 20), static_cast<int>(big.size()));
  EXPECT_EQ(out, big);
  EXPECT_EQ(read_file("/tmp/missing", out, 10), -1);
}

TEST(Files, WriteFileLeavesExactlyTheDataUnderTheRoot) {
  TempRoot root;
  // The mode checked below depends on the process umask, so it is fixed here: 0666 without 022
  // leaves 0644.
  umask(022);
  // Longer than the new data, so a write that did not truncate would leave the rest of the old
  // text behind.
  root.write("/etc/target", "a much longer old content\n");
  EXPECT_EQ(write_file("/etc/target", "new"), 0);
  EXPECT_EQ(root.read("/etc/target"), "new");
  // The explicit length carries the zero byte into the view; built from the bare literal it would
  // end after "a".
  EXPECT_EQ(write_file("/etc/fresh", std::string_view("a\0b", 3)), 0);
  EXPECT_EQ(root.read("/etc/fresh"), std::string("a\0b", 3));
  struct stat st;
  ASSERT_EQ(stat(root.path("/etc/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(path_exists("/etc/fresh"));
  EXPECT_FALSE(path_exists("/etc/nothing"));
  // Missing parent directories are not created; the write fails instead.
  EXPECT_EQ(write_file("/no/such/dir/file", "x"), -1);
}

// A 32-bit build without large-file offsets gets EOVERFLOW from readdir on a big file system; any
// failed read must end the walk as a failure, not as the end of the directory.
TEST(Files, ReadDirEntriesSkipsDotsStopsOnRequestAndFailsOnAReadError) {
  TempRoot root;
  root.write("/spool/a", "");
  root.write("/spool/b", "");
  // Collects names until stop_after of them are seen. A set is used because the order of directory
  // entries is unspecified.
  auto names_of = [&](DIR* dir, size_t stop_after, bool& ok) {
    std::set<std::string> names;
    ok = read_dir_entries(dir, "/spool", [&](const dirent& entry) {
      names.insert(entry.d_name);
      // Returning false ends the walk: with stop_after 1 the first insert makes the size 1, and 1
      // < 1 is false. With 99 the two files never reach the limit.
      return names.size() < stop_after;
    });
    return names;
  };
  bool ok = false;
  DirPtr all(opendir(root.path("/spool").c_str()));
  EXPECT_EQ(names_of(all.get(), 99, ok), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(ok);
  DirPtr first(opendir(root.path("/spool").c_str()));
  // Only the number of names is checked, as either file may come first. Stopping on request still
  // counts as success.
  EXPECT_EQ(names_of(first.get(), 1, ok).size(), 1u);
  EXPECT_TRUE(ok);

  // The directory's descriptor replaced by a plain file's: getdents fails with ENOTDIR.
  DirPtr broken(opendir(root.path("/spool").c_str()));
  int file = open(root.path("/spool/a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // dup2 swaps the file in under the same descriptor number, so the DIR stream carries on with it
  // unawares. The original descriptor can then be closed, and the copy goes with the stream.
  ASSERT_EQ(dup2(file, dirfd(broken.get())), dirfd(broken.get()));
  close(file);
  EXPECT_TRUE(names_of(broken.get(), 99, ok).empty());
  EXPECT_FALSE(ok);
}

TEST(BoardFacts, ReadFromTheHardwareInfoFiles) {
  TempRoot root;
  // A vendor board's own files win over the configuration's stand-ins.
  root.write("/etc/config/tarnmodem",
             "config board 'board'\n\toption sim 'single'\n\toption usb_port '3-1'\n"
             "\toption country 'DE'\n\toption builtin '0000:01:00.0'\n");
  root.write("/proc/tarn-hw-info/sim", "dual\n");
  // An empty file is a valid answer: the call succeeds with an empty string, unlike the missing
  // file in the next test.
  root.write("/proc/tarn-hw-info/build-in-modem", "");
  root.write("/proc/tarn-hw-info/usb-port", "1-1.2,2-1\n");
  root.write("/proc/tarn-hw-info/country", "CN\n");
  std::string out;
  EXPECT_EQ(get_device_sim(out, 32), 0);
  EXPECT_EQ(out, "dual");
  EXPECT_EQ(get_device_buildin_modem_port(out, 64), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(get_device_usb_port(out, 64), 0);
  EXPECT_EQ(out, "1-1.2,2-1");
  // Size 6 leaves room for five characters, which cuts the list right before its comma.
  EXPECT_EQ(get_device_usb_port(out, 6), 0);
  EXPECT_EQ(out, "1-1.2");
  EXPECT_EQ(read_tarn_country_code(out, 4), 0);
  EXPECT_EQ(out, "CN");
}

TEST(BoardFacts, MissingFilesOfAVendorBoardAreFailures) {
  TempRoot root;
  // This one file, even empty, is enough to make the root count as a vendor board, so the 'dual'
  // in the configuration is not used and the absent facts are reported as failures.
  root.write("/proc/tarn-hw-info/pcie-bus", "");
  root.write("/etc/config/tarnmodem", "config board 'board'\n\toption sim 'dual'\n");
  std::string out;
  EXPECT_NE(get_device_sim(out, 32), 0);
  EXPECT_NE(get_device_buildin_modem_port(out, 64), 0);
  EXPECT_NE(get_device_usb_port(out, 64), 0);
  EXPECT_NE(read_tarn_country_code(out, 4), 0);
}

// With no hardware info directory the facts come from the configuration. Without a board section
// only the SIM count has a default, "single"; the other three calls fail.
TEST(BoardFacts, StockRouterTakesTheBoardSectionWithDefaultsOfItsOwn) {
  TempRoot root;
  std::string out;
  EXPECT_EQ(get_device_sim(out, 32), 0);
  EXPECT_EQ(out, "single");
  EXPECT_FALSE(dual_sim_board());
  EXPECT_NE(get_device_buildin_modem_port(out, 64), 0) << "no built-in modem";
  EXPECT_NE(get_device_usb_port(out, 64), 0) << "no USB modem seen yet";
  EXPECT_NE(read_tarn_country_code(out, 4), 0);

  // The ports the hotplug script has seen.
  root.write("/tmp/tarn-modem/usb-ports", "1-1.2,2-1\n");
  EXPECT_EQ(get_device_usb_port(out, 64), 0);
  EXPECT_EQ(out, "1-1.2,2-1");

  // The hotplug list is still in place, so the '1-1' read below shows that a configured usb_port
  // wins over it. The board section is found although another section comes before it.
  root.write("/etc/config/tarnmodem",
             "config global 'global'\n\nconfig board 'board'\n\toption sim 'dual'\n"
             "\toption builtin '0000:01:00.0'\n\toption usb_port '1-1'\n"
             "\toption country 'CN'\n");
  EXPECT_EQ(get_device_sim(out, 32), 0);
  EXPECT_EQ(out, "dual");
  EXPECT_TRUE(dual_sim_board());
  EXPECT_EQ(get_device_buildin_modem_port(out, 64), 0);
  EXPECT_EQ(out, "0000:01:00.0");
  EXPECT_EQ(get_device_usb_port(out, 64), 0);
  EXPECT_EQ(out, "1-1");
  EXPECT_EQ(read_tarn_country_code(out, 4), 0);
  EXPECT_EQ(out, "CN");
}

TEST(BoardFacts, UsbPowerWithoutTheBoardScriptUnplugsAndReplugsTheDevice) {
  TempRoot root;
  // A factor of zero removes the pause between unplugging and replugging.
  setenv("TARN_MODEM_TIME_SCALE", "0", 1);
  EXPECT_EQ(platform_downup_usb_power("1-1.2", 1), -1) << "no such device";
  EXPECT_EQ(platform_downup_usb_power("../1-1.2", 1), -1);
  // A FIFO shows each write in turn, as sysfs acts on each.
  root.write("/sys/bus/usb/devices/1-1.2/.keep", "");
  const std::string fifo = root.path("/sys/bus/usb/devices/1-1.2/authorized");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Held open throughout: both writes arrive in order, end of file between them.
  std::string writes;
  // Opening a FIFO waits for the other end, so the reading side needs a thread of its own while
  // the function under test writes.
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[16];
    // A read returns 0 while no writer has the FIFO open, so that is counted as idle rather than
    // taken as the end. The loop stops at two bytes or after 1000 idle rounds of 10 ms, about ten
    // seconds.
    for (int idle = 0; fd >= 0 && writes.size() < 2 && idle < 1000;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) writes.append(buf, static_cast<size_t>(n));
      else if (++idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) close(fd);
  });
  EXPECT_EQ(platform_downup_usb_power("1-1.2", 1), 0);
  // The string is filled by the thread without a lock, so it may be read only after the join.
  reader.join();
  unsetenv("TARN_MODEM_TIME_SCALE");
  EXPECT_EQ(writes, "01");
}

// The script gets the bus and the flag as two separate arguments, logged one per line. Its exit
// status decides the result: for the bus "fail" the last test in the script is false and the call
// returns -1.
TEST(BoardFacts, UsbPowerRunsTheBoardScriptWithBusAndFlag) {
  TempRoot root;
  std::string out;
  EXPECT_EQ(platform_downup_usb_power("1-1.2", 1), -1) << "no script";
  root.write("/usr/sbin/tarn-usb-power",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TARN_MODEM_ROOT/power.log\"\n"
             "[ \"$1\" != fail ]\n",
             0755);
  EXPECT_EQ(platform_downup_usb_power("1-1.2", 1), 0);
  EXPECT_EQ(root.read("/power.log"), "1-1.2\n1\n");
  EXPECT_EQ(platform_downup_usb_power("fail", 1), -1);
}

TEST(BoardFacts, RandomIdentifiersMapDeviceBytesOntoLettersDigitsUnderscore) {
  TempRoot root;
  // 0 -> 'A', 25 -> 'Z', 26 -> 'a', 51 -> 'z', 52 -> '0', 61 -> '9', 62 -> '_', 63 wraps.
  const unsigned char bytes[] = {0, 1, 25, 26, 51, 52, 61, 62, 63, 255};
  // The device is read below the root too, which lets a plain file supply known bytes. The last
  // one, 255, leaves 3 when divided by 63 and so gives 'D'; masking to six bits would give 63
  // instead.
  root.write("/dev/urandom", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::string out;
  EXPECT_EQ(random_get(out, 10), 0);
  EXPECT_EQ(out, "ABZaz09_AD");
  EXPECT_EQ(random_get(out, 0), 0);
  EXPECT_EQ(out, "");
}

// This root has no /dev/urandom, yet the call must succeed. Two draws of 16 characters from 63
// match only by a vanishing chance, so equal results mean a fixed sequence.
TEST(BoardFacts, RandomIdentifiersWithoutADeviceFileStillComeOut) {
  TempRoot root;
  std::string a, b;
  ASSERT_EQ(random_get(a, 16), 0);
  ASSERT_EQ(random_get(b, 16), 0);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
            std::string::npos);
}

TEST(BoardFacts, StrToLower) {
  EXPECT_EQ(str_to_lower("EC25-EUX_Ab1"), "ec25-eux_ab1");
  EXPECT_EQ(str_to_lower(""), "");
}

}  // namespace

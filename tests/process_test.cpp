// The process runner: shell lines and argument vectors, detached or captured, under a root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/fd.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/temp_root.h"

using tarn_test::TempRoot;
using tarn_test::wait_for_file;

namespace {

using Clock = std::chrono::steady_clock;

// Checks how programs are started under a root: rewriting shell lines, launching detached jobs,
// and running commands whose output and status are captured. Small scripts placed in a TempRoot
// stand in for router programs. Captured runs are judged by their return value and output string,
// while detached ones leave a result file under TARN_MODEM_ROOT that the test waits for. Because
// that wait watches for the file to appear, the scripts write to a temporary name and rename it
// when complete.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Writes each argument on its own line to <root>/<log>, atomically so a poller sees all or none.
std::string recorder_script(const std::string& log) {
  // printf repeats its format for every argument, so an empty argument shows up as a blank line.
  // The quoted "$@" keeps spaces and shell characters as they were passed.
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > \"$TARN_MODEM_ROOT/" + log + ".tmp\"\n"
         "mv \"$TARN_MODEM_ROOT/" + log + ".tmp\" \"$TARN_MODEM_ROOT/" + log + "\"\n";
}

// Only an unquoted absolute path where the shell expects a command gets the prefix: at the start,
// after separators, an opening parenthesis or words such as then and do, and after assignments or
// redirections. Arguments, redirection targets, quoted text and comments stay as written, so "echo
// /etc/config/x" is unchanged.
TEST(MapCommandLine, PutsProgramsInCommandPositionUnderTheRoot) {
  TempRoot root;  // the mapping only reads the prefix
  setenv("TARN_MODEM_ROOT", "/tmp/r", 1);
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"/etc/init.d/led restart", "/tmp/r/etc/init.d/led restart"},
      {"sleep 35; /etc/init.d/smstools3 stop; tarn_modem init;",
       "sleep 35; /tmp/r/etc/init.d/smstools3 stop; tarn_modem init;"},
      {"sleep 1;/etc/init.d/smstools3 start", "sleep 1;/tmp/r/etc/init.d/smstools3 start"},
      {"/usr/bin/switch_sim_slot 1-1.2 update all", "/tmp/r/usr/bin/switch_sim_slot 1-1.2 update all"},
      {"ps -w | grep modem_upgrade_check | grep -v grep",
       "ps -w | grep modem_upgrade_check | grep -v grep"},
      {"true && /sbin/fw4 reload || /bin/false|/bin/cat&/bin/x",
       "true && /tmp/r/sbin/fw4 reload || /tmp/r/bin/false|/tmp/r/bin/cat&/tmp/r/bin/x"},
      {"  /sbin/fw4 reload", "  /tmp/r/sbin/fw4 reload"},
      {"echo /etc/config/x >/tmp/out 2>&1 /etc/y", "echo /etc/config/x >/tmp/out 2>&1 /etc/y"},
      {">/tmp/out /bin/true", ">/tmp/out /tmp/r/bin/true"},
      {"echo 'a; /etc/x' \"b; /etc/y\" c\\;/etc/z", "echo 'a; /etc/x' \"b; /etc/y\" c\\;/etc/z"},
      {"'/etc/quoted' arg", "'/etc/quoted' arg"},
      {"FOO=1 /usr/bin/x", "FOO=1 /tmp/r/usr/bin/x"},
      {"if [ -e /x ]; then /etc/init.d/a start; else /etc/init.d/a stop; fi",
       "if [ -e /x ]; then /tmp/r/etc/init.d/a start; else /tmp/r/etc/init.d/a stop; fi"},
      {"(/bin/a; /bin/b) && /bin/c", "(/tmp/r/bin/a; /tmp/r/bin/b) && /tmp/r/bin/c"},
      {"for i in 1 2; do /bin/a $i; done", "for i in 1 2; do /tmp/r/bin/a $i; done"},
      {"/bin/a\n/bin/b", "/tmp/r/bin/a\n/tmp/r/bin/b"},
      {"# /bin/a\n/bin/b", "# /bin/a\n/tmp/r/bin/b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(map_command_line(c.line), c.expected) << c.line;

  // A root with shell characters has to be quoted or the line would split at the space. The
  // apostrophe closes the quotes, is added escaped, and opens them again; the trailing slash is
  // dropped.
  setenv("TARN_MODEM_ROOT", "/tmp/it's here/", 1);
  EXPECT_EQ(map_command_line("/etc/init.d/led restart"), "'/tmp/it'\\''s here'/etc/init.d/led restart");
  // A root of "/" adds nothing, so the line comes back as it was.
  setenv("TARN_MODEM_ROOT", "/", 1);
  EXPECT_EQ(map_command_line("sleep 1; /etc/init.d/led restart"), "sleep 1; /etc/init.d/led restart");
}

TEST(ForkExec, RunsTheLineDetachedAndReturnsAtOnce) {
  TempRoot root;
  // What the job sees: its standard streams, whether it inherited our descriptor 57, its session.
  root.write("/etc/init.d/probe",
             "#!/bin/sh\n"
             "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
             "{ echo \"$streams\"\n"
             "  [ -e /proc/$$/fd/57 ] && echo leaked || echo closed\n"
             "  cut -d' ' -f6 /proc/$$/stat\n"
             "  echo \"$@\"; } > \"$TARN_MODEM_ROOT/probe.tmp\"\n"
             "mv \"$TARN_MODEM_ROOT/probe.tmp\" \"$TARN_MODEM_ROOT/probe.out\"\n",
             0755);
  // dup2 leaves close-on-exec off on the new descriptor, so the job would inherit 57 unless
  // fork_exec sees to it.
  UniqueFd inheritable(dup2(open("/dev/null", O_RDONLY), 57));
  ASSERT_TRUE(inheritable);

  // The line cannot get past its first command before the gate opens, and the gate only opens
  // once fork_exec has returned: a fork_exec that waited for the line would leave the job to
  // give up and say so. No clock is involved, so a loaded machine cannot fake either outcome.
  EXPECT_EQ(fork_exec("n=0; while [ ! -e \"$TARN_MODEM_ROOT/gate\" ] && [ $n -lt 300 ]; do "
                      "sleep 0.1; n=$((n+1)); done; [ -e \"$TARN_MODEM_ROOT/gate\" ] && "
                      "g=gate || g=timeout; /etc/init.d/probe restart $g"),
            0);
  // The gate is still closed, so the probe cannot have run and its file does not exist yet.
  EXPECT_EQ(root.read("/probe.out"), "");
  root.write("/gate", "");

  // The line gives up after 300 rounds of 0.1 s, about 30 s. Waiting up to 60 s lets that case
  // arrive as "timeout" instead of as a missing file.
  ASSERT_TRUE(wait_for_file(root, "/probe.out", 60000));
  std::string out = root.read("/probe.out");
  // The probe prints field 6 of its /proc stat line, the session id, to be compared with this one.
  std::string our_sid = std::to_string(getsid(0));
  // The 7 is the length of "closed\n". If the job printed "leaked", find returns npos, the sum
  // wraps round to 6, and the short string fails the comparison.
  EXPECT_EQ(out.substr(0, out.find("closed\n") + 7), "/dev/null\n/dev/null\n/dev/null\nclosed\n");
  // The search starts before the final newline, so it finds the one in front of the last line.
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "restart gate\n")
      << "fork_exec waited for the line";
  // The newlines on both sides make the id match a whole line, not part of a longer number.
  EXPECT_EQ(out.find("\n" + our_sid + "\n"), std::string::npos) << "job shares our session: " << out;
  // Nothing left for us to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, PassesEveryArgumentUnchangedWithoutAShell) {
  TempRoot root;
  root.write("/usr/bin/modem_upgrade_check", recorder_script("args.out"), 0755);
  // The first element is the program, looked up under the root, and is not recorded. The rest
  // would be split, expanded or run if a shell saw them; the last one contains a newline and so
  // fills two lines of the log.
  std::vector<std::string> argv = {"/usr/bin/modem_upgrade_check",
                                   "http://x/fw.bin; touch pwned",
                                   "a b  c",
                                   "it's \"quoted\"",
                                   "$(touch pwned) `touch pwned` $HOME",
                                   "",
                                   "line1\nline2"};
  EXPECT_EQ(spawn_detached(argv), 0);
  ASSERT_TRUE(wait_for_file(root, "/args.out"));
  EXPECT_EQ(root.read("/args.out"),
            "http://x/fw.bin; touch pwned\na b  c\nit's \"quoted\"\n"
            "$(touch pwned) `touch pwned` $HOME\n\nline1\nline2\n");
  EXPECT_EQ(root.read("/pwned"), "");
}

TEST(SpawnDetached, LooksUpBareNamesOnPathAndReportsMissingPrograms) {
  TempRoot root;
  std::string bin = root.bin_on_path();
  root.write("/bin/mwan3", recorder_script("mwan3.out"), 0755);
  EXPECT_EQ(spawn_detached({"mwan3", "restart"}), 0);
  ASSERT_TRUE(wait_for_file(root, "/mwan3.out"));
  EXPECT_EQ(root.read("/mwan3.out"), "restart\n");

  // A failed start is reported to the caller although the job is detached: an absent path, a name
  // not on PATH and an empty vector all give -1.
  EXPECT_EQ(spawn_detached({"/usr/bin/not-there"}), -1);
  EXPECT_EQ(spawn_detached({"tarn-no-such-program"}), -1);
  EXPECT_EQ(spawn_detached({}), -1);
}

// The size again includes a terminator, so 6 keeps "hello". A non-zero exit status is returned as
// it is, and the output printed before it is kept.
TEST(GetShellCommandReturn, CapturesWithinTheSizeAndReturnsTheStatus) {
  TempRoot root;
  std::string out;
  EXPECT_EQ(getShellCommandReturn("printf 'hello world'", out, 6), 0);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(getShellCommandReturn("printf 'hello world'", out, 64), 0);
  EXPECT_EQ(out, "hello world");
  EXPECT_EQ(getShellCommandReturn("echo partial; exit 3", out, 64), 3);
  EXPECT_EQ(out, "partial\n");
  EXPECT_EQ(getShellCommandReturn("true", out, 64), 0);
  EXPECT_EQ(out, "");
  // Far more output than the pipe holds: drained, so the child finishes.
  EXPECT_EQ(getShellCommandReturn("head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2", out, 4), 0);
  EXPECT_EQ(out, "xxx");
}

// Only /usr/bin/board-info is moved under the root; tr has no slash and is still found on PATH.
TEST(GetShellCommandReturn, StartsAbsoluteProgramsFromTheRoot) {
  TempRoot root;
  root.write("/usr/bin/board-info", "#!/bin/sh\necho \"board $1\"\n", 0755);
  std::string out;
  EXPECT_EQ(getShellCommandReturn("/usr/bin/board-info one | tr a-z A-Z", out, 64), 0);
  EXPECT_EQ(out, "BOARD ONE\n");
}

// The brackets show where one argument ends and the next begins, so "a b" must arrive as one.
// Cutting the output to four characters does not change the returned exit status, 4.
TEST(RunArgvCapture, RunsWithoutAShellAndCaptures) {
  TempRoot root;
  root.write("/usr/bin/echo-args", "#!/bin/sh\nprintf '[%s]' \"$@\"\nexit 4\n", 0755);
  std::string out;
  EXPECT_EQ(run_argv_capture({"/usr/bin/echo-args", "a b", "c;d", "$(x)"}, out, 64, 5000), 4);
  EXPECT_EQ(out, "[a b][c;d][$(x)]");
  EXPECT_EQ(run_argv_capture({"/usr/bin/echo-args", "abcdefgh"}, out, 5, -1), 4);
  EXPECT_EQ(out, "[abc");
}

TEST(RunArgvCapture, AProgramThatCannotStartFails) {
  if (tarn_test::under_emulator())
    GTEST_SKIP() << "qemu-user runs posix_spawn's vfork as a fork: a failed exec shows as exit 127";
  TempRoot root;
  std::string out;
  // Failure to start gives -1, which a program's own exit status of 0 to 255 cannot be mistaken
  // for.
  EXPECT_EQ(run_argv_capture({"/usr/bin/missing"}, out, 64, 1000), -1);
  EXPECT_EQ(run_argv_capture({"tarn-no-such-program"}, out, 64, 1000), -1);
}

TEST(RunArgvCapture, KillsAChildThatOutlivesTheTimeout) {
  TempRoot root;
  // The sleep holds the output pipe open too: the whole process group has to go. The limit
  // leaves a loaded machine ample time to print "started" first.
  root.write("/usr/bin/hang", "#!/bin/sh\necho started\nsleep 30\necho late\n", 0755);
  std::string out;
  auto start = Clock::now();
  EXPECT_EQ(run_argv_capture({"/usr/bin/hang"}, out, 64, 1500), -1);
  // The bound lies between the 1.5 s limit and the 30 s sleep: waiting for the sleep to end would
  // exceed it, while a slow machine has time to spare.
  EXPECT_LT(ms_since(start), 20000) << "waited for the child instead of killing it";
  // Output that arrived before the kill is kept even though the call fails.
  EXPECT_EQ(out, "started\n");
}

}  // namespace

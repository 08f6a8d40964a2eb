#include "support/nft.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "support/netns.h"

namespace tarn_test {

namespace {

// Not through the program's process helpers: they would map the path into the sandbox root.
constexpr const char* kNftPaths[] = {"/usr/sbin/nft", "/sbin/nft"};

const char* nft_program() {
  for (const char* path : kNftPaths)
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

// In the namespace's child: nft's exit status and its output (standard output and error).
std::string run_nft(const char* program, const std::string& ruleset) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "E pipe failed";
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(write_end.get(), 1);
    dup2(write_end.get(), 2);
    execl(program, program, "-c", "-f", ruleset.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  write_end.reset();
  std::string output = read_until_end(read_end.get());
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool accepted = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return (accepted ? "A " : "R ") + output;
}

}  // namespace

NftCheck nft_check_rule_file(const std::string& fs_path) {
  NftCheck check;
  if (geteuid() != 0) {
    check.skip_reason = "needs root for a private network namespace";
    return check;
  }
  const char* program = nft_program();
  if (!program) {
    // As root the test set-up installs nftables: a missing nft is a broken set-up, not a skip.
    check.ran = true;
    check.output = "nft not found (scripts/deps.sh installs nftables)";
    return check;
  }
  // Beside the rule file it would be one more file of the include directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string ruleset = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-fw4-check-XXXXXX";
  UniqueFd ruleset_fd(mkstemp(ruleset.data()));
  if (!ruleset_fd) {
    check.ran = true;
    check.output = "cannot create " + ruleset;
    return check;
  }
  std::ofstream(ruleset) << "table inet fw4 {\n"
                            "\tchain mangle_postrouting {\n"
                            "\t\ttype filter hook postrouting priority mangle; policy accept;\n"
                            "\t\tinclude \"" << fs_path << "\";\n"
                            "\t}\n"
                            "}\n";
  NetnsResult result = run_in_netns([&] { return run_nft(program, ruleset); });
  unlink(ruleset.c_str());
  if (!result.ran) {
    check.skip_reason = result.skip_reason;
    return check;
  }
  check.ran = true;
  check.accepted = result.output.rfind("A ", 0) == 0;
  check.output = result.output.size() > 2 ? result.output.substr(2) : result.output;
  return check;
}

void expect_nft_accepts(const std::string& fs_path) {
  NftCheck check = nft_check_rule_file(fs_path);
  if (!check.ran) {
    ::testing::Test::RecordProperty("nft_check", "skipped: " + check.skip_reason);
    return;
  }
  EXPECT_TRUE(check.accepted) << fs_path << ":\n" << check.output;
}

}  // namespace tarn_test

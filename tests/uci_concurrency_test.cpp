// Concurrent committers of one package, in several processes and several handles per process,
// lose no update, and a reader never meets a file it cannot parse.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/uci.h"

namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 4;
constexpr int kHandles = 3;
constexpr int kRounds = 25;

class UciConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "uci-conc-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "etc/config");
    setenv("TARN_MODEM_ROOT", root_.c_str(), 1);
    std::ofstream(root_ / "etc/config/p") << "config t 's'\n\toption base '1'\n";
  }
  void TearDown() override {
    unsetenv("TARN_MODEM_ROOT");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

std::string option_name(int process, int handle, int round) {
  return "p" + std::to_string(process) + "_h" + std::to_string(handle) + "_r" +
         std::to_string(round);
}

std::string list_item(int process, int handle, int round) {
  return std::to_string(process) + "/" + std::to_string(handle) + "/" + std::to_string(round);
}

// All handles stage before any of them commits, so each commit lands on a file that changed
// since its handle loaded it; the others' processes do the same at the same time.
bool committer(int process) {
  std::vector<TuciHandle> handles;
  for (int h = 0; h < kHandles; ++h) handles.push_back(tuci_init());
  bool ok = true;
  for (int round = 0; round < kRounds; ++round) {
    for (int h = 0; h < kHandles; ++h) {
      tuci_context* ctx = handles[h].get();
      ok &= tuci_set(ctx, "p.s." + option_name(process, h, round), std::to_string(round)) == 0;
      ok &= tuci_add_list(ctx, "p.s.log", list_item(process, h, round)) == 0;
    }
    for (int h = kHandles - 1; h >= 0; --h) ok &= tuci_commit(handles[h].get(), "p") == 0;
  }
  return ok;
}

// Loads the package in fresh handles until every child is done; the number of failed loads.
int read_while_running(std::vector<pid_t>& children, std::vector<int>& statuses, int& reads) {
  int unreadable = 0;
  size_t running = children.size();
  while (running > 0) {
    TuciHandle reader = tuci_init();
    if (tuci_load(reader.get(), "p") != 0 || tuci_section_count(reader.get(), "p.@t") != 1)
      ++unreadable;
    ++reads;
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i] > 0 && waitpid(children[i], &statuses[i], WNOHANG) == children[i]) {
        children[i] = -1;
        --running;
      }
    }
  }
  return unreadable;
}

TEST_F(UciConcurrency, ProcessesAndHandlesLoseNoUpdate) {
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(committer(process) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<int> statuses(children.size(), -1);
  int reads = 0;
  EXPECT_EQ(read_while_running(children, statuses, reads), 0) << reads << " reads";
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  TuciHandle ctx = tuci_init();
  ASSERT_EQ(tuci_load(ctx.get(), "p"), 0);
  std::string value;
  EXPECT_EQ(tuci_get(ctx.get(), "p.s.base", value), 0);
  int lost = 0;
  std::set<std::string> expected_items;
  for (int process = 0; process < kProcesses; ++process) {
    for (int h = 0; h < kHandles; ++h) {
      for (int round = 0; round < kRounds; ++round) {
        if (tuci_get(ctx.get(), "p.s." + option_name(process, h, round), value) != 0 ||
            value != std::to_string(round))
          ++lost;
        expected_items.insert(list_item(process, h, round));
      }
    }
  }
  EXPECT_EQ(lost, 0);
  std::vector<std::string> items;
  ASSERT_EQ(tuci_get_list(ctx.get(), "p.s.log", items), 0);
  EXPECT_EQ(items.size(), expected_items.size());
  EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), expected_items);
  EXPECT_EQ(tuci_options(ctx.get(), "p.s").size(), 2u + kProcesses * kHandles * kRounds);
  // Only the package itself: every temporary file was renamed into place.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "etc/config"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p"});
}

}  // namespace

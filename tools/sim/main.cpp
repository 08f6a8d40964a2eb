// tarn-modem-sim: the simulator as a process, for the demo and tests that want one.
//
//   tarn-modem-sim [--root R] [--log FILE] --modem PROFILE --link PATH... [--tcp PORT]
//                  [--sms-manager] [--modem PROFILE --link PATH... [--tcp PORT]]...
//
// Each --modem starts a group; the --link, --tcp and --sms-manager options after it belong to
// it. --sms-manager plays the SMS manager service for smsd: the group answers in PDU mode
// (AT+CMGS, AT+CMGR, AT+CMGD; each sent message logged) and its TCP port is announced in
// <root>/tmp/sms_manager_port. Once every link exists it prints "tcp <profile> <port>" for each
// TCP listener, then "ready". SIGTERM or SIGINT stops it and removes the links.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/sim/sim.h"
#include "tools/sim/sms_pdu.h"

namespace {

struct Group {
  std::string profile;
  std::vector<std::string> links;
  int tcp = -1;
  bool sms_manager = false;
};

struct Options {
  std::string root;
  std::string log;
  std::vector<Group> groups;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tarn-modem-sim: %s\nusage: tarn-modem-sim [--root R] [--log FILE] --modem "
               "PROFILE --link PATH... [--tcp PORT] [--sms-manager] [--modem ...]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("TARN_MODEM_ROOT")) o.root = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sms-manager") {
      if (o.groups.empty()) usage("--sms-manager before --modem");
      o.groups.back().sms_manager = true;
      continue;
    }
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--root") o.root = v;
    else if (a == "--log") o.log = v;
    else if (a == "--modem") o.groups.push_back(Group{v, {}, -1});
    else if (a == "--link" || a == "--tcp") {
      if (o.groups.empty()) usage((a + " before --modem").c_str());
      if (a == "--link") o.groups.back().links.push_back(v);
      else o.groups.back().tcp = std::atoi(v.c_str());
    } else usage(("unknown option " + a).c_str());
  }
  if (o.groups.empty()) usage("no --modem given");
  for (const Group& g : o.groups)
    if (g.sms_manager && g.tcp < 0) usage("--sms-manager needs --tcp");
  return o;
}

bool announce_sms_manager(const std::string& root, int port) {
  std::ofstream file(root + "/tmp/sms_manager_port");
  file << port << "\n";
  file.close();
  return !file.fail();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<tarn_sim::SimModem>> modems;
  std::vector<std::string> tcp_lines;
  try {
    for (const Group& g : opt.groups) {
      std::string error;
      auto profile = tarn_sim::load_profile(g.profile, &error);
      if (!profile) {
        std::fprintf(stderr, "tarn-modem-sim: %s\n", error.c_str());
        return 1;
      }
      modems.push_back(
          std::make_unique<tarn_sim::SimModem>(std::move(*profile), opt.root, g.links, opt.log));
      if (g.tcp >= 0) {
        int port = modems.back()->listen_tcp(g.tcp);
        if (port < 0) {
          std::fprintf(stderr, "tarn-modem-sim: cannot listen on 127.0.0.1:%d: %s\n", g.tcp,
                       std::strerror(errno));
          return 1;
        }
        tcp_lines.push_back("tcp " + g.profile + " " + std::to_string(port));
        if (g.sms_manager) {
          modems.back()->set_hook(tarn_sim::SmsPduModem({}, opt.log).hook());
          if (!announce_sms_manager(opt.root, port)) {
            std::fprintf(stderr, "tarn-modem-sim: cannot write %s/tmp/sms_manager_port: %s\n",
                         opt.root.c_str(), std::strerror(errno));
            return 1;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  for (const auto& line : tcp_lines) std::printf("%s\n", line.c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  modems.clear();
  return 0;
}

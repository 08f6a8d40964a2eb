#pragma once
// For tests of the OpenWrt package's files on a sandbox root: the package's files in the source
// tree, the procd stand-ins (tests/data/openwrt/), the RPC host's answers as JSON, and the
// smsd configuration's router paths put under a root.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/sandbox.h"

namespace tarn_test {

// openwrt/tarn-modem/files and tests/data/openwrt in the source tree.
std::string package_files();
std::string stand_ins();

std::string slurp(const std::string& path);  // "" when missing
std::vector<std::string> lines_of(const std::string& text);  // empty lines left out
// A source file copied to a router path of the sandbox with the given mode.
void install(Sandbox& box, const std::string& source, const std::string& router_path, mode_t mode);
// /etc/rc.common and /lib/functions/procd.sh: the stand-ins that log each procd call to
// /tmp/procd-calls.log.
void install_procd_stand_ins(Sandbox& box);
// "sh /etc/rc.common /etc/init.d/<script> <action>", as the script's first line has it.
RunResult run_init(Sandbox& box, const std::string& script, const std::string& action);

// tarn_modem_rpc call <method> with args; the answer parsed (null when it is no JSON).
JsonPtr rpc(const Sandbox& box, const std::string& method, const std::string& args,
            int timeout_ms = 60000);
// Compact JSON with sorted keys.
std::string dump(const json_t* value);
// "phone_number|type|body" of each message get_sms_list lists with the given status, sorted;
// a missing key shows as "?" ("-" for the type).
std::vector<std::string> listed(const Sandbox& box, int status);
// Every " = /" path of an smsd configuration put under root.
std::string map_paths(std::string text, const std::string& root);

}  // namespace tarn_test

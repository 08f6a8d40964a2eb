#pragma once
// Checking rule files the way fw4 loads them: the real nft ("nft -c -f", Debian's nftables)
// reads a ruleset whose fw4-like chain includes the file, in a private network namespace, so
// nothing reaches this machine's firewall. Needs root; without it the check does not run.
#include <string>

namespace tarn_test {

struct NftCheck {
  bool ran = false;
  std::string skip_reason;  // why it did not run
  bool accepted = false;
  std::string output;       // what nft said
};

// fs_path: a file system path (Sandbox::path), included in
//   table inet fw4 { chain mangle_postrouting { type filter hook postrouting priority mangle;
//   policy accept; include "<fs_path>"; } }
NftCheck nft_check_rule_file(const std::string& fs_path);

// A gtest failure when nft refuses the file; nothing when the check cannot run (no root).
void expect_nft_accepts(const std::string& fs_path);

}  // namespace tarn_test

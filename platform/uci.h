#pragma once
// The UCI store: OpenWrt's configuration format in <root>/etc/config/<package>.
//
// A handle loads packages on first use and keeps staged changes per package; reads through a
// handle see its own staged changes. tuci_commit() merges the handle's changes into the file as
// it stands on disk under an exclusive flock on the package file, and replaces the file by an
// atomic rename before it unlocks, so concurrent committers never lose each other's updates.
//
// Paths: "pkg.section.option", "pkg.section", or typed "pkg.@type[i]" (negative i counts from
// the end) in place of the section name. Out values are cut to size-1 characters.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct tuci_context;
struct TuciFree {
  void operator()(tuci_context* ctx) const;
};
using TuciHandle = std::unique_ptr<tuci_context, TuciFree>;

TuciHandle tuci_init();
inline void tuci_free(TuciHandle& handle) { handle.reset(); }

// Option value (a list reads as its items joined by " "), or with a section path the section's
// type. A missing option or section leaves out empty and returns -1.
int tuci_get(tuci_context* ctx, std::string_view path, std::string& out, size_t size = 4096);
// As tuci_get; option null: the section's type (empty: no such section).
int tuci_get_name(tuci_context* ctx, std::string_view package, std::string_view section,
                  const char* option, std::string& out, size_t size = 4096);
// The option of the index-th section of the type in a typed path ("apnprofile.@rule").
int tuci_get_idx(tuci_context* ctx, std::string_view typed_path, int index,
                 std::string_view option, std::string& out, size_t size = 4096);
// The items of a list option (an option reads as one item); -1 when missing.
int tuci_get_list(tuci_context* ctx, std::string_view path, std::vector<std::string>& items);
int tuci_section_count(tuci_context* ctx, std::string_view typed_path);
// The name of the index-th section of that type; empty when there is none.
std::string tuci_section_name(tuci_context* ctx, std::string_view typed_path, int index);
// All section names of a package in file order, optionally of one type only.
std::vector<std::string> tuci_sections(tuci_context* ctx, std::string_view package,
                                       std::string_view type = {});
// Option names of a section ("pkg.section" or "pkg.@type[i]") in file order.
std::vector<std::string> tuci_options(tuci_context* ctx, std::string_view section_path);
// 0 when the package loads (a missing file is an empty package); -1 when its file cannot be
// read or parsed, as uci would refuse it: it then reads as empty and commits fail.
int tuci_load(tuci_context* ctx, std::string_view package);

// "pkg.section": create the section with value as its type (an existing section changes its
// type); "pkg.section.option": set the option; an empty value deletes the option (with a
// section path, the section). Invalid names are refused (-1) and nothing is staged.
int tuci_set(tuci_context* ctx, std::string_view path, std::string_view value);
// option null: create the section with value as type (an existing one stays as it was);
// value null: nothing.
int tuci_set_name(tuci_context* ctx, std::string_view package, std::string_view section,
                  const char* option, const char* value);
int tuci_add_list(tuci_context* ctx, std::string_view path, std::string_view value);
// Appends an anonymous section of the type; its generated name ("cfgXXXXXX") into name.
int tuci_add_section(tuci_context* ctx, std::string_view package, std::string_view type,
                     std::string& name);
int tuci_delete(tuci_context* ctx, std::string_view path);
int tuci_delete_name(tuci_context* ctx, std::string_view package, std::string_view section,
                     std::string_view option);
// Writes the package's staged changes on top of the file as it is now (created when missing)
// and drops them from the handle; 0 also when nothing was staged. On failure they stay staged.
int tuci_commit(tuci_context* ctx, std::string_view package);

/*
 * Keeps, for each handle, an in-memory view of the packages it has touched and the list of changes
 * staged on them. Reads split the path, get the package through package_state, which loads it on
 * first use, and look in the view. Writes first resolve the section to its stored name; the change
 * is then applied to the view and recorded. tuci_commit hands the recorded changes to
 * commit_package and takes the resulting tree as the new view. Changes not committed by then
 * vanish with the handle.
 */
#include "platform/uci.h"

#include <charconv>
#include <list>
#include <optional>

#include "platform/uci_tree.h"

using tuci::Change;
using tuci::ChangeKind;
using tuci::Option;
using tuci::Package;
using tuci::Section;

namespace {

// The entries of changes are already applied to view, in the order they were staged. ok is the
// outcome of the load, which tuci_load reports; the read functions do not look at it.
struct PackageState {
  std::string name;
  Package view;  // the file as loaded, with the staged changes applied
  std::vector<Change> changes;
  bool ok = true;
};

}  // namespace

struct tuci_context {
  // A handle touches a few packages; a list keeps each state in place while more load.
  std::list<PackageState> packages;
};

// Defined here because the type is incomplete in the header, where deleting it would not run its
// destructor properly.
void TuciFree::operator()(tuci_context* ctx) const { std::default_delete<tuci_context>()(ctx); }

// make_unique yields a pointer with the default deleter, so ownership is released and wrapped
// again with TuciFree.
TuciHandle tuci_init() { return TuciHandle(std::make_unique<tuci_context>().release()); }

namespace {

// A package file name: no path separators, no dot files.
bool valid_package(std::string_view package) { return tuci::valid_package_name(package); }

// The fields are views into the caller's path and must not outlive it. parts counts the fields
// filled, so an absent option is an empty view.
struct UciPath {
  std::string_view package, section, option;
  int parts = 0;
};

// "network.lan.proto" gives three parts and "network" one. An empty field fails, so
// "network..proto" and "network." are both refused.
std::optional<UciPath> split_path(std::string_view path) {
  UciPath parsed;
  std::string_view* fields[] = {&parsed.package, &parsed.section, &parsed.option};
  while (parsed.parts < 3) {
    size_t dot = path.find('.');
    std::string_view field = path.substr(0, dot);
    if (field.empty()) return std::nullopt;
    *fields[parsed.parts++] = field;
    if (dot == std::string_view::npos) {
      if (!valid_package(parsed.package)) return std::nullopt;
      return parsed;
    }
    path.remove_prefix(dot + 1);
  }
  return std::nullopt;  // more than three parts
}

// "@type", "@type[i]"; without brackets the index is the first.
struct TypedRef {
  std::string_view type;
  int index = 0;
};

// "@rule[-1]" gives type "rule" and index -1. A missing "]", empty brackets or an index outside
// int give nothing.
std::optional<TypedRef> parse_typed(std::string_view ref) {
  if (ref.empty() || ref.front() != '@') return std::nullopt;
  ref.remove_prefix(1);
  TypedRef typed;
  size_t open = ref.find('[');
  typed.type = ref.substr(0, open);
  if (!tuci::valid_type(typed.type)) return std::nullopt;
  if (open == std::string_view::npos) return typed;
  std::string_view index = ref.substr(open + 1);
  if (index.size() < 2 || index.back() != ']') return std::nullopt;
  index.remove_suffix(1);
  auto [end, err] = std::from_chars(index.data(), index.data() + index.size(), typed.index);
  // from_chars stops at the first character it cannot use; requiring the end refuses "@rule[1x]"
  // instead of reading it as 1.
  if (err != std::errc() || end != index.data() + index.size()) return std::nullopt;
  return typed;
}

long count_of_type(const Package& package, std::string_view type) {
  long n = 0;
  for (const Section& section : package.sections) n += section.type == type;
  return n;
}

// With three sections of the type, index -1 becomes 2, the last one, while -4 becomes -1 and finds
// nothing.
Section* nth_of_type(Package& package, std::string_view type, int index) {
  long n = count_of_type(package, type);
  long at = index < 0 ? n + index : index;
  if (at < 0 || at >= n) return nullptr;
  // The countdown runs only for sections of the right type, because && skips it for the others.
  for (Section& section : package.sections)
    if (section.type == type && at-- == 0) return &section;
  return nullptr;
}

// A section by name or by "@type[i]".
Section* lookup_section(Package& package, std::string_view ref) {
  // A well-formed typed reference that matches nothing ends here; it is not tried again as a name.
  if (auto typed = parse_typed(ref)) return nth_of_type(package, typed->type, typed->index);
  return tuci::valid_name(ref) ? package.find(ref) : nullptr;
}

// Looks without loading, which lets tuci_commit pass over a package this handle never touched.
PackageState* loaded_state(tuci_context* ctx, std::string_view package) {
  for (PackageState& state : ctx->packages)
    if (state.name == package) return &state;
  return nullptr;
}

// A failed load is kept too, with ok false, so later calls through the handle do not read the file
// again. The pointer stays valid while other packages load, since list nodes do not move.
PackageState* package_state(tuci_context* ctx, std::string_view package) {
  if (!ctx || !valid_package(package)) return nullptr;
  if (PackageState* state = loaded_state(ctx, package)) return state;
  std::string name(package);
  tuci::LoadedPackage loaded = tuci::load_package(name);
  PackageState& state = ctx->packages.emplace_back();
  state.name = std::move(name);
  state.view = std::move(loaded.tree);
  state.ok = loaded.ok;
  return &state;
}

Section* find_section(tuci_context* ctx, std::string_view package, std::string_view section) {
  PackageState* state = package_state(ctx, package);
  return state ? lookup_section(state->view, section) : nullptr;
}

// Items that contain blanks cannot be told apart afterwards: "a b" and "c" read as "a b c".
// tuci_get_list keeps them separate.
std::string joined(const Option& option) {
  std::string text;
  for (const std::string& value : option.values) {
    if (!text.empty()) text += ' ';
    text += value;
  }
  return text;
}

// A cut value still returns 0, so the result does not tell the caller that text was lost. Size 0
// leaves out empty.
int cut_into(std::string& out, std::string_view value, size_t size) {
  out.assign(value.substr(0, size ? size - 1 : 0));
  return 0;
}

int get_type(const Section* section, std::string& out, size_t size) {
  out.clear();
  return section ? cut_into(out, section->type, size) : -1;
}

int get_option(Section* section, std::string_view option, std::string& out, size_t size) {
  out.clear();
  Option* found = section ? section->find(option) : nullptr;
  return found ? cut_into(out, joined(*found), size) : -1;
}

// The package and type of "pkg.@type", brackets ignored (the index is an argument).
std::optional<std::pair<std::string_view, std::string_view>> split_typed(
    std::string_view typed_path) {
  auto path = split_path(typed_path);
  if (!path || path->parts != 2) return std::nullopt;
  auto typed = parse_typed(path->section);
  if (!typed) return std::nullopt;
  return std::make_pair(path->package, typed->type);
}

// The package of a path of at least min_parts parts ("pkg", "pkg.section", ...).
PackageState* path_state(tuci_context* ctx, const std::optional<UciPath>& path, int min_parts) {
  return path && path->parts >= min_parts ? package_state(ctx, path->package) : nullptr;
}

// The change's texts are copied before it is applied: section may be the name of a section
// that the change removes. value is the value, list item or section type.
int stage(PackageState& state, ChangeKind kind, std::string_view section,
          std::string_view option = {}, std::string_view value = {}) {
  Change change{kind, std::string(section), std::string(option), std::string(value)};
  tuci::SectionAliases none;
  // Applying comes before recording, so a refused change leaves no entry behind and the list
  // matches what the view shows.
  if (!tuci::apply_change(state.view, change, none)) return -1;
  state.changes.push_back(std::move(change));
  return 0;
}

// A string_view can carry a NUL inside, which a C string could not; such values are refused before
// anything is staged.
bool plain_value(std::string_view value) {
  return value.find('\0') == std::string_view::npos;
}

// An ensure_section change is staged even for a section that exists, so the commit recreates
// it should another writer have deleted it meanwhile.
int set_section(PackageState& state, std::string_view ref, std::string_view type,
                ChangeKind kind) {
  Section* section = lookup_section(state.view, ref);
  // Only set_type takes an empty type as a deletion; with ensure_section it goes on to the type
  // check below.
  if (type.empty() && kind == ChangeKind::set_type) {
    // uci: emptying what is not there is no error.
    if (!section) return 0;
    return stage(state, ChangeKind::delete_section, section->name);
  }
  // An existing section may be reached by any reference, but a new one needs a valid plain name.
  if (!tuci::valid_type(type) || (!section && !tuci::valid_name(ref))) return -1;
  // The stored name is staged instead of the reference, because "@rule[1]" may mean another
  // section once sections are added or removed.
  return stage(state, kind, section ? std::string_view(section->name) : ref, {}, type);
}

int set_option(PackageState& state, std::string_view ref, std::string_view option,
               std::string_view value, ChangeKind kind) {
  if (!tuci::valid_name(option) || !plain_value(value)) return -1;
  Section* section = lookup_section(state.view, ref);
  // Emptying an option that is not there succeeds with nothing staged, even when the section is
  // missing too. An empty list item does not take this way out.
  if (kind == ChangeKind::set_option && value.empty() && (!section || !section->find(option)))
    return 0;
  // Setting an option never creates its section; the section has to be staged or present first.
  if (!section) return -1;
  return stage(state, kind, section->name, option, value);
}

// An empty option means the whole section. A missing section is an error here, whereas tuci_set
// with an empty value accepts it.
int delete_at(PackageState& state, std::string_view ref, std::string_view option) {
  Section* section = lookup_section(state.view, ref);
  if (!section) return -1;
  if (option.empty())
    return stage(state, ChangeKind::delete_section, section->name);
  if (!tuci::valid_name(option)) return -1;
  return stage(state, ChangeKind::delete_option, section->name, option);
}

}  // namespace

int tuci_load(tuci_context* ctx, std::string_view package) {
  PackageState* state = package_state(ctx, package);
  return state && state->ok ? 0 : -1;
}

// A bare package name is refused. Two parts read the section's type, three the option.
int tuci_get(tuci_context* ctx, std::string_view path, std::string& out, size_t size) {
  out.clear();
  auto parsed = split_path(path);
  if (!parsed || parsed->parts < 2) return -1;
  Section* section = find_section(ctx, parsed->package, parsed->section);
  if (parsed->parts == 2) return get_type(section, out, size);
  return get_option(section, parsed->option, out, size);
}

// The names come separately, so nothing is split at dots; section may still be typed, such as
// "@rule[0]".
int tuci_get_name(tuci_context* ctx, std::string_view package, std::string_view section,
                  const char* option, std::string& out, size_t size) {
  out.clear();
  Section* found = find_section(ctx, package, section);
  return option ? get_option(found, option, out, size) : get_type(found, out, size);
}

// The index argument wins over brackets in the path: "apnprofile.@rule[3]" with index 0 reads the
// first rule.
int tuci_get_idx(tuci_context* ctx, std::string_view typed_path, int index,
                 std::string_view option, std::string& out, size_t size) {
  out.clear();
  auto typed = split_typed(typed_path);
  PackageState* state = typed ? package_state(ctx, typed->first) : nullptr;
  if (!state) return -1;
  Section* section = nth_of_type(state->view, typed->second, index);
  return get_option(section, option, out, size);
}

int tuci_get_list(tuci_context* ctx, std::string_view path, std::vector<std::string>& items) {
  items.clear();
  auto parsed = split_path(path);
  if (!parsed || parsed->parts != 3) return -1;
  Section* section = find_section(ctx, parsed->package, parsed->section);
  Option* option = section ? section->find(parsed->option) : nullptr;
  if (!option) return -1;
  // Item by item: a vector copy-assignment is inlined whole, with its own exception paths.
  for (const std::string& value : option->values) items.push_back(value);
  return 0;
}

// A bad path also counts as 0, so a loop from 0 to the count simply does not run.
int tuci_section_count(tuci_context* ctx, std::string_view typed_path) {
  auto typed = split_typed(typed_path);
  PackageState* state = typed ? package_state(ctx, typed->first) : nullptr;
  return state ? static_cast<int>(count_of_type(state->view, typed->second)) : 0;
}

// Staged additions and deletions can shift indexes; the returned name is a copy that keeps
// pointing at the same section.
std::string tuci_section_name(tuci_context* ctx, std::string_view typed_path, int index) {
  auto typed = split_typed(typed_path);
  PackageState* state = typed ? package_state(ctx, typed->first) : nullptr;
  Section* section = state ? nth_of_type(state->view, typed->second, index) : nullptr;
  return section ? section->name : std::string();
}

// The names are copies, so a caller may delete sections while walking through them.
std::vector<std::string> tuci_sections(tuci_context* ctx, std::string_view package,
                                       std::string_view type) {
  std::vector<std::string> names;
  PackageState* state = package_state(ctx, package);
  if (!state) return names;
  for (const Section& section : state->view.sections)
    if (type.empty() || section.type == type) names.push_back(section.name);
  return names;
}

std::vector<std::string> tuci_options(tuci_context* ctx, std::string_view section_path) {
  std::vector<std::string> names;
  auto parsed = split_path(section_path);
  if (!parsed || parsed->parts != 2) return names;
  if (Section* section = find_section(ctx, parsed->package, parsed->section))
    for (const Option& option : section->options) names.push_back(option.name);
  return names;
}

int tuci_set(tuci_context* ctx, std::string_view path, std::string_view value) {
  auto parsed = split_path(path);
  PackageState* state = path_state(ctx, parsed, 2);
  if (!state) return -1;
  if (parsed->parts == 2) return set_section(*state, parsed->section, value, ChangeKind::set_type);
  return set_option(*state, parsed->section, parsed->option, value, ChangeKind::set_option);
}

int tuci_set_name(tuci_context* ctx, std::string_view package, std::string_view section,
                  const char* option, const char* value) {
  // This comes before the package is looked at, so a null value gives 0 even for an invalid
  // package name.
  if (!value) return 0;
  PackageState* state = package_state(ctx, package);
  if (!state) return -1;
  // ensure_section, unlike tuci_set's set_type, does not turn an empty value into a deletion.
  if (!option) return set_section(*state, section, value, ChangeKind::ensure_section);
  return set_option(*state, section, option, value, ChangeKind::set_option);
}

int tuci_add_list(tuci_context* ctx, std::string_view path, std::string_view value) {
  auto parsed = split_path(path);
  PackageState* state = path_state(ctx, parsed, 3);
  if (!state) return -1;
  return set_option(*state, parsed->section, parsed->option, value, ChangeKind::add_list);
}

int tuci_add_section(tuci_context* ctx, std::string_view package, std::string_view type,
                     std::string& name) {
  name.clear();
  PackageState* state = package_state(ctx, package);
  if (!state || !tuci::valid_type(type)) return -1;
  // append_anonymous changes the view directly, so the change is recorded here without stage(),
  // which would apply it a second time. The change carries the generated name, the one later
  // changes to this section are staged under.
  name = state->view.append_anonymous(std::string(type)).name;
  state->changes.push_back(Change{ChangeKind::add_section, name, {}, std::string(type)});
  return 0;
}

int tuci_delete(tuci_context* ctx, std::string_view path) {
  auto parsed = split_path(path);
  PackageState* state = path_state(ctx, parsed, 2);
  if (!state) return -1;
  // With a two-part path the option is empty, which delete_at takes as the whole section.
  return delete_at(*state, parsed->section, parsed->option);
}

int tuci_delete_name(tuci_context* ctx, std::string_view package, std::string_view section,
                     std::string_view option) {
  PackageState* state = package_state(ctx, package);
  // An empty option is refused here because delete_at would drop the whole section for it.
  if (!state || option.empty()) return -1;
  return delete_at(*state, section, option);
}

int tuci_commit(tuci_context* ctx, std::string_view package) {
  if (!ctx || !valid_package(package)) return -1;
  PackageState* state = loaded_state(ctx, package);
  // A package that was never loaded has nothing staged, so committing it succeeds without touching
  // the file.
  if (!state || state->changes.empty()) return 0;
  Package committed;
  // The result goes into a separate tree, so a failed commit leaves the view with its staged
  // changes as it was.
  if (!tuci::commit_package(state->name, state->changes, committed)) return -1;
  // The view is replaced by the merged tree, so later reads also see what other writers had put in
  // the file.
  state->view = std::move(committed);
  state->changes.clear();
  state->ok = true;
  return 0;
}

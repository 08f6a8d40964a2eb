/*
 * Edits a package tree in memory and prints it back as text. Staged changes enter through
 * apply_change, which finds the target section, by way of the alias map if it was added under
 * another name, and hands option edits to apply_to_section. The parser feeds its option and list
 * lines through apply_change too, so loading and committing follow the same rules. Lookups return
 * pointers into the vectors, which stay good only until the next append or erase on that vector.
 */
#include <cstdint>
#include <cstdio>

#include "platform/uci_tree.h"

namespace tuci {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// uci's djb hash of the type, kept to 31 bits.
uint32_t type_hash(std::string_view type) {
  // Unsigned overflow wraps, and masking once at the end leaves the same low 31 bits as masking at
  // every step would.
  uint32_t hash = 5381;
  for (unsigned char c : type) hash = hash * 33 + c;
  return hash & 0x7fffffff;
}

// A quote closes the quoting, adds an escaped quote and opens it again, as uci writes it.
void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    // Inside the quotes append_quoted adds, the value it's comes out as 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
}

void append_quoted(std::string& out, std::string_view value) {
  out += '\'';
  append_escaped(out, value);
  out += '\'';
}

Section* resolve(Package& package, std::string_view section, const SectionAliases& aliases) {
  auto alias = aliases.find(section);
  return package.find(alias == aliases.end() ? section : std::string_view(alias->second));
}

bool delete_option(Section& section, std::string_view name) {
  Option* existing = section.find(name);
  if (!existing) return false;
  // The pointer from find lies in the options storage, so subtracting data() gives the index to
  // erase.
  section.options.erase(section.options.begin() + (existing - section.options.data()));
  return true;
}

// An existing option is kept in place, as uci does, and takes the new kind (a list set as an
// option becomes a plain option); a new one goes last.
Option& option_for(Section& section, const std::string& name, bool is_list) {
  Option* existing = section.find(name);
  if (!existing) {
    section.options.push_back(Option{name, is_list, {}});
    return section.options.back();
  }
  existing->is_list = is_list;
  return *existing;
}

void set_option(Section& section, const std::string& name, const std::string& value) {
  // Deleting an option that is not there still counts as applied, since the result of
  // delete_option is dropped here.
  if (value.empty()) {
    delete_option(section, name);
    return;
  }
  Option& option = option_for(section, name, false);
  // Setting an option that was a list drops all its items and leaves the one new value.
  option.values.clear();
  option.values.push_back(value);
}

void add_list_item(Section& section, const std::string& name, const std::string& value) {
  // Values already there stay: option x '1' followed by a list item '2' becomes a list of 1 and 2.
  option_for(section, name, true).values.push_back(value);
}

bool apply_to_section(Section& section, const Change& change) {
  switch (change.kind) {
    case ChangeKind::set_type:
      section.type = change.value;
      return true;
    case ChangeKind::ensure_section:
      return true;
    case ChangeKind::set_option:
      set_option(section, change.option, change.value);
      return true;
    case ChangeKind::add_list:
      add_list_item(section, change.option, change.value);
      return true;
    case ChangeKind::delete_option:
      return delete_option(section, change.option);
    // apply_change deals with these two kinds before it gets here, because they act on the package
    // and not on one section.
    case ChangeKind::delete_section:
    case ChangeKind::add_section:
      return false;
  }
  return false;
}

}  // namespace

// Plain loops: std::find_if is unrolled fourfold, which a lookup in a short list does not need.
Option* Section::find(std::string_view option) {
  // With duplicate names the first one wins.
  for (Option& o : options)
    if (o.name == option) return &o;
  return nullptr;
}

Section* Package::find(std::string_view section) {
  for (Section& s : sections)
    if (s.name == section) return &s;
  return nullptr;
}

Section& Package::append(std::string name, std::string type, bool anonymous) {
  // Named sections count as well, and erase never lowers the count, so a number is not used twice
  // within one tree.
  ++created;
  sections.push_back(Section{std::move(name), std::move(type), anonymous, {}});
  return sections.back();
}

Section& Package::append_anonymous(std::string type) {
  // The name must be built before type is moved away, and created + 1 is the value append is about
  // to store.
  std::string name = anonymous_name(created + 1, type);
  return append(std::move(name), std::move(type), true);
}

bool Package::erase(std::string_view section) {
  // The view may point into the section being removed, as it does when apply_change calls, so it
  // is used only for this lookup, before the vector shifts.
  Section* found = find(section);
  if (!found) return false;
  sections.erase(sections.begin() + (found - sections.data()));
  return true;
}

bool valid_name(std::string_view name) {
  for (char c : name)
    if (!name_char(c)) return false;
  return !name.empty();
}

std::string anonymous_name(unsigned position, std::string_view type) {
  char name[32];
  // Position 2 and type "a" hash to 0x2b606 and give "cfg02b606". The two digits are a minimum:
  // position 256 prints as 100, and the name still fits the buffer.
  std::snprintf(name, sizeof name, "cfg%02x%04x", position, type_hash(type) & 0xffff);
  return name;
}

std::string format_package(const Package& package) {
  std::string out;
  for (const Section& section : package.sections) {
    out += "\nconfig ";
    append_escaped(out, section.type);  // unquoted, as uci writes it
    // The generated name is not written, so a reload numbers anonymous sections afresh and may
    // name them differently after an erase.
    if (!section.anonymous) {
      out += ' ';
      append_quoted(out, section.name);
    }
    out += '\n';
    for (const Option& option : section.options) {
      for (const std::string& value : option.values) {
        out += option.is_list ? "\tlist " : "\toption ";
        out += option.name;
        out += ' ';
        append_quoted(out, value);
        out += '\n';
      }
    }
  }
  out += '\n';
  return out;
}

bool apply_change(Package& package, const Change& change, SectionAliases& aliases) {
  if (change.kind == ChangeKind::add_section) {
    // If another commit added a section meanwhile, the new name differs from the staged one, and
    // later changes that use the staged name must reach this section.
    aliases[change.section] = package.append_anonymous(change.value).name;
    return true;
  }
  Section* section = resolve(package, change.section, aliases);
  if (change.kind == ChangeKind::delete_section)
    return section && package.erase(section->name);
  if (!section && (change.kind == ChangeKind::set_type ||
                   change.kind == ChangeKind::ensure_section)) {
    package.append(change.section, change.value, false);
    return true;
  }
  return section && apply_to_section(*section, change);
}

}  // namespace tuci

#pragma once
// In-memory form of one UCI package, its text format and the changes a handle stages on it.
// Internal to the UCI store (platform/uci*.cpp); callers use platform/uci.h.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuci {

struct Option {
  std::string name;
  bool is_list = false;
  std::vector<std::string> values;  // an option holds exactly one
};

struct Section {
  std::string name;
  std::string type;
  bool anonymous = false;  // written as a bare "config <type>"
  std::vector<Option> options;

  Option* find(std::string_view option);
};

struct Package {
  std::vector<Section> sections;
  // Sections ever created in this tree; numbers the next anonymous one, as uci does.
  unsigned created = 0;

  Section* find(std::string_view section);
  Section& append(std::string name, std::string type, bool anonymous);
  // Appends an anonymous section named after its position and type ("cfg0203f7").
  Section& append_anonymous(std::string type);
  bool erase(std::string_view section);
};

// Letters, digits and underscore.
bool valid_name(std::string_view name);
// Any printable character but the blank, as uci allows in a section type.
bool valid_type(std::string_view type);
// Letters, digits, underscore and "-".
bool valid_package_name(std::string_view package);

// "cfg" + 2 hex digits of the 1-based position + 4 hex digits of the type's hash.
std::string anonymous_name(unsigned position, std::string_view type);

// nullopt when uci would refuse to load the text.
std::optional<Package> parse_package(std::string_view text);
// The file as uci writes it on commit.
std::string format_package(const Package& package);

enum class ChangeKind {
  set_type,        // create the named section or change its type
  ensure_section,  // create the named section unless it exists
  set_option,      // empty value deletes
  add_list,
  delete_section,
  delete_option,
  add_section,  // section: the name it got when staged
};

struct Change {
  ChangeKind kind;
  std::string section;
  std::string option;
  std::string value;  // value, list item or section type
};

// Names the handle's added sections got when staged -> the names they got in the tree at hand.
using SectionAliases = std::map<std::string, std::string, std::less<>>;

// Applies one change; false (tree untouched) when it does not apply, e.g. its section is gone.
// An add_section change records its new name in aliases; later changes are translated by them.
bool apply_change(Package& package, const Change& change, SectionAliases& aliases);

}  // namespace tuci

namespace tuci {

struct LoadedPackage {
  Package tree;
  bool ok = true;  // false: the file exists but cannot be read or parsed
};

// <root>/etc/config/<package>; a missing file is an empty package.
LoadedPackage load_package(const std::string& package);

// Under an exclusive lock on the package file: re-reads it, applies the changes on top and
// replaces it atomically. committed receives the tree as a reader of the new file sees it.
bool commit_package(const std::string& package, const std::vector<Change>& changes,
                    Package& committed);

}  // namespace tuci

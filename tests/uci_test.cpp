// The UCI store against OpenWrt's own uci (recorded golden cases) and its own contract.
#include <gtest/gtest.h>
#include <jansson.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "platform/fd.h"
#include "platform/json.h"
#include "platform/uci.h"

namespace {

namespace fs = std::filesystem;

// A fresh root with an empty etc/config, named by TARN_MODEM_ROOT while the test runs.
class UciRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // std::string whose final content is the created path.
    std::string templ = (fs::temp_directory_path() / "uci-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "etc/config");
    setenv("TARN_MODEM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARN_MODEM_ROOT");
    // With an error_code the removal reports trouble there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path config(const std::string& package) const { return root_ / "etc/config" / package; }
  // Replaces the whole file. The stream is a temporary, so it is flushed and closed before the
  // function returns and a handle used next meets the complete text. Binary mode keeps the bytes
  // as given.
  void write(const std::string& package, const std::string& text) const {
    std::ofstream(config(package), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as the empty string, so a test that must tell a missing
  // file from an empty one looks at config_dir() instead.
  std::string read(const std::string& package) const {
    std::ifstream in(config(package), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Hidden names are listed too, which is how a temporary file left by a commit shows up. Sorting
  // is needed because directory iteration has no defined order.
  std::vector<std::string> config_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "etc/config"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

// Folds the return code and the out value into one string to compare. The value starts as "stale",
// so a failing tuci_get that leaves it untouched yields "<not cleared>" rather than "<missing>". A
// found but empty value yields "".
std::string get(tuci_context* ctx, std::string_view path, size_t size = 4096) {
  std::string out = "stale";
  if (tuci_get(ctx, path, out, size) != 0) return out.empty() ? "<missing>" : "<not cleared>";
  return out;
}

// ---- golden cases recorded from OpenWrt's uci ----

struct GoldenCase {
  std::string name;
  // Shared because GoogleTest copies parameters around; the copies refer to one JSON object, which
  // is released with the last of them.
  std::shared_ptr<json_t> data;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Returns the cases stored under one top-level key, "parse" or "write". A file that is missing or
// malformed, or a key that is absent, gives an empty vector and no error, since this also runs
// while tests are being registered; CasesAreThere turns that into a failure.
std::vector<GoldenCase> golden_cases(const char* kind) {
  std::vector<GoldenCase> cases;
  json_error_t error;
  JsonPtr all(json_load_file(TARN_SOURCE_DIR "/tests/data/uci_cases.json", 0, &error));
  if (!all) return cases;
  size_t i;
  json_t* item;
  json_array_foreach(json_object_get(all.get(), kind), i, item) {
    // json_object_get and the array loop hand out borrowed references. The extra json_incref lets
    // the case outlive the document, which is freed when this function returns.
    cases.push_back({json_string_value(json_object_get(item, "name")),
                     std::shared_ptr<json_t>(json_incref(item), json_decref)});
  }
  return cases;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "a-b" becomes
// "a_b". The results must stay unique within a suite: two cases whose names differ just in
// punctuation would collide.
std::string case_label(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string label;
  // The cast matters for bytes above 127, since isalnum is undefined for negative values.
  for (char c : info.param.name) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return label;
}

// Compact text makes two JSON values comparable and readable in a failure message. Keys are not
// sorted, so the order of options counts in the comparison. A null value, such as an absent
// member, gives "<null>".
std::string json_text(json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "<null>";
}

// The pointer belongs to the case's JSON and lives as long as it does. It is null when the key is
// absent or not a string.
const char* field(const GoldenCase& c, const char* key) {
  return json_string_value(json_object_get(c.data.get(), key));
}

// The package as the store reads it, in the shape of the recorded "sections".
JsonPtr read_back(tuci_context* ctx, const std::string& package) {
  JsonPtr sections(json_array());
  for (const std::string& name : tuci_sections(ctx, package)) {
    std::string type;
    // Without an option name the call yields the section's type.
    tuci_get_name(ctx, package, name, nullptr, type);
    json_t* options = json_object();
    for (const std::string& option : tuci_options(ctx, package + "." + name)) {
      std::vector<std::string> items;
      tuci_get_list(ctx, package + "." + name + "." + option, items);
      json_t* value = json_array();
      for (const std::string& item : items) json_array_append_new(value, json_string(item.c_str()));
      // A list of one item and a plain option both come back from tuci_get_list as one item, so
      // both are represented as a bare string; two or more items stay an array. The unused array
      // has to be released here because nothing took ownership of it.
      if (items.size() == 1) {
        json_decref(value);
        value = json_string(items[0].c_str());
      }
      json_object_set_new(options, option.c_str(), value);
    }
    // The "o" format takes over the reference to options, so it is not released here; "O" would
    // add a reference and leak this one.
    json_array_append_new(sections.get(), json_pack("{s:s, s:s, s:o}", "name", name.c_str(),
                                                    "type", type.c_str(), "options", options));
  }
  return sections;
}

// UciRoot already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class UciParse : public UciRoot, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(UciParse, ReadsAsUciDoes) {
  const GoldenCase& c = GetParam();
  write("p", field(c, "file"));
  TuciHandle ctx = tuci_init();
  // An absent "error" member counts as false, so only the cases that must be rejected need to
  // carry it.
  if (json_is_true(json_object_get(c.data.get(), "error"))) {
    EXPECT_EQ(tuci_load(ctx.get(), "p"), -1);
    // A rejected file exposes no sections, not even those that stand before the bad line.
    EXPECT_EQ(tuci_sections(ctx.get(), "p"), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(tuci_load(ctx.get(), "p"), 0);
  EXPECT_EQ(json_text(read_back(ctx.get(), "p").get()),
            json_text(json_object_get(c.data.get(), "sections")));
}

INSTANTIATE_TEST_SUITE_P(Golden, UciParse, ::testing::ValuesIn(golden_cases("parse")), case_label);

class UciWrite : public UciRoot, public ::testing::WithParamInterface<GoldenCase> {};

// One uci command line operation: ["set", "p.s.o=v"], ["add_list", ...], ["delete", "p.s"],
// ["add", "p", "type"].
int run_op(tuci_context* ctx, json_t* op) {
  std::string verb = json_string_value(json_array_get(op, 0));
  std::string arg = json_string_value(json_array_get(op, 1));
  if (verb == "add") {
    std::string name;
    return tuci_add_section(ctx, arg, json_string_value(json_array_get(op, 2)), name);
  }
  if (verb == "delete") return tuci_delete(ctx, arg);
  // The split is at the first '=', so a value may contain more of them: "p.s.o=a=b" gives path
  // "p.s.o" and value "a=b". "add" and "delete" return earlier because their arguments carry no
  // value.
  size_t eq = arg.find('=');
  std::string path = arg.substr(0, eq), value = arg.substr(eq + 1);
  if (verb == "set") return tuci_set(ctx, path, value);
  if (verb == "add_list") return tuci_add_list(ctx, path, value);
  // Differs from both 0 and -1, so a recorded verb this helper does not know fails the test
  // instead of being skipped.
  return -99;
}

// All operations are staged on one handle and written by a single commit, so later ones work on
// the staged result of earlier ones. The result is compared byte for byte, blank lines and quoting
// included.
TEST_P(UciWrite, WritesAsUciDoes) {
  const GoldenCase& c = GetParam();
  write("p", field(c, "before"));
  TuciHandle ctx = tuci_init();
  size_t i;
  json_t* op;
  json_array_foreach(json_object_get(c.data.get(), "ops"), i, op) {
    EXPECT_EQ(run_op(ctx.get(), op), 0) << json_text(op);
  }
  ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
  EXPECT_EQ(read("p"), field(c, "after"));
  EXPECT_EQ(config_dir(), std::vector<std::string>{"p"});  // no temporary file left behind
}

INSTANTIATE_TEST_SUITE_P(Golden, UciWrite, ::testing::ValuesIn(golden_cases("write")), case_label);

// An empty list of cases would simply produce no golden tests. These lower bounds make a data file
// that was not found or not parsed fail visibly.
TEST(UciGolden, CasesAreThere) {
  EXPECT_GE(golden_cases("parse").size(), 20u);
  EXPECT_GE(golden_cases("write").size(), 10u);
}

// ---- reads ----

using UciRead = UciRoot;

// The two zones are anonymous and stand first and third. Generated names count every section,
// named ones too, hence cfg01dc81 and cfg03dc81: the two digits after "cfg" are the position, and
// the ending is the same because the type is.
const char* const kZones =
    "config zone\n\toption name 'lan'\n"
    "config rule 'r1'\n\toption n '1'\n"
    "config zone\n\toption name 'wan'\n\tlist network 'wan'\n\tlist network 'wwan'\n"
    "config modem 'm'\n";

TEST_F(UciRead, PathsAndTypedPaths) {
  write("p", kZones);
  TuciHandle ctx = tuci_init();
  struct Row {
    const char* path;
    const char* expected;
  } rows[] = {
      {"p.@zone[0].name", "lan"},
      {"p.@zone[1].name", "wan"},
      {"p.@zone[-1].name", "wan"},
      {"p.@zone[-2].name", "lan"},
      {"p.@zone.name", "lan"},
      {"p.@zone[2].name", "<missing>"},
      {"p.@zone[-3].name", "<missing>"},
      {"p.@zone[1]", "zone"},
      {"p.@zone[1].network", "wan wwan"},  // a list reads joined
      {"p.r1", "rule"},
      {"p.r1.n", "1"},
      {"p.cfg01dc81.name", "lan"},
      {"p.cfg03dc81.name", "wan"},
      {"p.r1.none", "<missing>"},
      {"p.none", "<missing>"},
      {"p.none.n", "<missing>"},
      {"nopkg.r1.n", "<missing>"},
      {"p", "<missing>"},
      {"p.@zone[x].name", "<missing>"},
      {"p.@zone[1.name", "<missing>"},
      {"p.r1.n.x", "<missing>"},
      {"../p.r1.n", "<missing>"},
  };
  // No tuci_load comes first: the read itself loads the package. With two zones, valid indexes run
  // from -2 to 1, no index means the first, and a path without an option reads the section's type.
  // Malformed paths end like absent ones, with the value cleared.
  for (const Row& row : rows) EXPECT_EQ(get(ctx.get(), row.path), row.expected) << row.path;

  EXPECT_EQ(tuci_section_count(ctx.get(), "p.@zone"), 2);
  EXPECT_EQ(tuci_section_count(ctx.get(), "p.@none"), 0);
  EXPECT_EQ(tuci_section_name(ctx.get(), "p.@zone", 1), "cfg03dc81");
  EXPECT_EQ(tuci_section_name(ctx.get(), "p.@zone", -2), "cfg01dc81");
  EXPECT_EQ(tuci_section_name(ctx.get(), "p.@zone", 2), "");
  EXPECT_EQ(tuci_sections(ctx.get(), "p"),
            (std::vector<std::string>{"cfg01dc81", "r1", "cfg03dc81", "m"}));
  EXPECT_EQ(tuci_sections(ctx.get(), "p", "zone"),
            (std::vector<std::string>{"cfg01dc81", "cfg03dc81"}));

  std::string out = "stale";
  // From here on successes and failures alternate on one variable, so each failing call has to
  // clear what the previous one left, such as "wan" before the lookup of index 5.
  EXPECT_EQ(tuci_get_idx(ctx.get(), "p.@zone", -1, "name", out), 0);
  EXPECT_EQ(out, "wan");
  EXPECT_EQ(tuci_get_idx(ctx.get(), "p.@zone", 5, "name", out), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(tuci_get_name(ctx.get(), "p", "m", nullptr, out), 0);
  EXPECT_EQ(out, "modem");
  EXPECT_EQ(tuci_get_name(ctx.get(), "p", "nosuch", nullptr, out), -1);
  EXPECT_EQ(out, "");

  // The list is replaced, not appended to: "stale" must vanish on success, and a failure must
  // leave the vector empty.
  std::vector<std::string> items{"stale"};
  EXPECT_EQ(tuci_get_list(ctx.get(), "p.@zone[1].network", items), 0);
  EXPECT_EQ(items, (std::vector<std::string>{"wan", "wwan"}));
  EXPECT_EQ(tuci_get_list(ctx.get(), "p.r1.n", items), 0);
  EXPECT_EQ(items, (std::vector<std::string>{"1"}));
  EXPECT_EQ(tuci_get_list(ctx.get(), "p.r1.none", items), -1);
  EXPECT_EQ(items, std::vector<std::string>{});
}

// The size counts a terminating NUL as a C buffer would: 7 holds all six characters of "abcdef", 6
// cuts it to "abcde", and 1 leaves an empty string. Cutting is still a success, otherwise get()
// would return "<missing>". The limit applies to a section's type as well.
TEST_F(UciRead, OutValuesAreCutToSizeMinusOne) {
  write("p", "config t 's'\n\toption o 'abcdef'\n");
  TuciHandle ctx = tuci_init();
  EXPECT_EQ(get(ctx.get(), "p.s.o", 7), "abcdef");
  EXPECT_EQ(get(ctx.get(), "p.s.o", 6), "abcde");
  EXPECT_EQ(get(ctx.get(), "p.s.o", 4), "abc");
  EXPECT_EQ(get(ctx.get(), "p.s.o", 1), "");
  EXPECT_EQ(get(ctx.get(), "p.s", 2), "t");
  std::string out;
  EXPECT_EQ(tuci_get_idx(ctx.get(), "p.@t", 0, "o", out, 3), 0);
  EXPECT_EQ(out, "ab");
}

// ---- writes ----

using UciStage = UciRoot;

TEST_F(UciStage, InvalidNamesAreRefusedAndNothingIsWritten) {
  const std::string before = "\nconfig t 's'\n\toption o '1'\n\n";
  struct Row {
    const char* what;
    std::function<int(tuci_context*)> op;
  } rows[] = {
      {"section with dash", [](tuci_context* c) { return tuci_set(c, "p.a-b", "t"); }},
      {"section with space", [](tuci_context* c) { return tuci_set(c, "p.a b", "t"); }},
      {"type with space", [](tuci_context* c) { return tuci_set(c, "p.n", "a b"); }},
      // uci takes any printable character in a type (a quote too), nothing beyond ASCII.
      {"type with a non-ASCII letter", [](tuci_context* c) { return tuci_set(c, "p.s", "t\xc3\xa4"); }},
      {"option with dash", [](tuci_context* c) { return tuci_set(c, "p.s.o-p", "v"); }},
      {"option with dot", [](tuci_context* c) { return tuci_set(c, "p.s.o.x", "v"); }},
      {"empty section", [](tuci_context* c) { return tuci_set(c, "p..o", "v"); }},
      {"package path", [](tuci_context* c) { return tuci_set(c, "../p.s.o", "v"); }},
      {"package slash", [](tuci_context* c) { return tuci_set(c, "a/p.s", "t"); }},
      {"bad index", [](tuci_context* c) { return tuci_set(c, "p.@t[x].o", "v"); }},
      {"missing typed", [](tuci_context* c) { return tuci_set(c, "p.@t[1].o", "v"); }},
      {"typed create", [](tuci_context* c) { return tuci_set(c, "p.@u[0]", "u"); }},
      {"option of missing section", [](tuci_context* c) { return tuci_set(c, "p.x.o", "v"); }},
      {"value with NUL", [](tuci_context* c) {
         // The explicit length keeps the NUL and the "b" in the view; built from the plain literal
         // it would end after "a" and be a valid value.
         return tuci_set(c, "p.s.o", std::string_view("a\0b", 3));
       }},
      {"list name", [](tuci_context* c) { return tuci_add_list(c, "p.s.a b", "v"); }},
      {"list of section path", [](tuci_context* c) { return tuci_add_list(c, "p.s", "v"); }},
      {"add type", [](tuci_context* c) {
         // The out name starts non-empty so that 99 is reported if the refused call leaves it,
         // which lets one return value check both the code and the clearing.
         std::string name = "x";
         int rc = tuci_add_section(c, "p", "a b", name);
         return name.empty() ? rc : 99;
       }},
      {"set_name option", [](tuci_context* c) { return tuci_set_name(c, "p", "s", "o p", "v"); }},
      {"set_name section",
       [](tuci_context* c) { return tuci_set_name(c, "p", "s-", nullptr, "t"); }},
      {"set_name type", [](tuci_context* c) { return tuci_set_name(c, "p", "n", nullptr, "t y"); }},
      {"delete missing", [](tuci_context* c) { return tuci_delete(c, "p.s.none"); }},
      {"delete package", [](tuci_context* c) { return tuci_delete(c, "p"); }},
      {"delete_name empty", [](tuci_context* c) { return tuci_delete_name(c, "p", "s", ""); }},
  };
  // Each row gets a rewritten file and a new handle, so nothing staged by one row can reach the
  // next. The commit afterwards succeeds because a refused operation stages nothing.
  for (const Row& row : rows) {
    write("p", before);
    TuciHandle ctx = tuci_init();
    EXPECT_EQ(row.op(ctx.get()), -1) << row.what;
    EXPECT_EQ(tuci_commit(ctx.get(), "p"), 0) << row.what;
    EXPECT_EQ(read("p"), before) << row.what;
    EXPECT_EQ(config_dir(), std::vector<std::string>{"p"}) << row.what;
  }
}

// Each value is stored twice, as its own option v0, v1 and so on, and as an item of the list l,
// since both forms need quoting. The empty string is not among them because setting it removes an
// option.
TEST_F(UciStage, ValuesRoundTrip) {
  const std::string values[] = {
      "it's", "'", "''", "\\", "a\\", "\"quoted\"", "two\nlines\n", "\ttab", "# not a comment",
      "a;b", "  spaces  ", "\\'\\", "ünïcödé", "$(reboot)", "x\r\ny",
  };
  TuciHandle writer = tuci_init();
  ASSERT_EQ(tuci_set(writer.get(), "p.s", "t"), 0);
  int n = 0;
  for (const std::string& value : values) {
    ASSERT_EQ(tuci_set(writer.get(), "p.s.v" + std::to_string(n++), value), 0);
    ASSERT_EQ(tuci_add_list(writer.get(), "p.s.l", value), 0);
  }
  ASSERT_EQ(tuci_commit(writer.get(), "p"), 0);
  // A second handle is used so that the values come from the file and not from the writer's
  // memory.
  TuciHandle reader = tuci_init();
  ASSERT_EQ(tuci_load(reader.get(), "p"), 0);
  std::vector<std::string> items;
  ASSERT_EQ(tuci_get_list(reader.get(), "p.s.l", items), 0);
  EXPECT_EQ(items, std::vector<std::string>(std::begin(values), std::end(values)));
  n = 0;
  for (const std::string& value : values)
    EXPECT_EQ(get(reader.get(), "p.s.v" + std::to_string(n++)), value);
}

TEST_F(UciStage, OwnStagedChangesAreVisibleOnlyToTheHandle) {
  write("p", "config t 's'\n\toption a '1'\n\toption b '2'\n");
  TuciHandle mine = tuci_init();
  TuciHandle other = tuci_init();
  ASSERT_EQ(tuci_set(mine.get(), "p.s.a", "changed"), 0);
  // Setting an empty value deletes the option, so it reads as missing below and is absent from the
  // committed text.
  ASSERT_EQ(tuci_set(mine.get(), "p.s.b", ""), 0);
  ASSERT_EQ(tuci_set(mine.get(), "p.n", "u"), 0);
  ASSERT_EQ(tuci_add_list(mine.get(), "p.n.l", "x"), 0);
  std::string anon;
  ASSERT_EQ(tuci_add_section(mine.get(), "p", "t", anon), 0);
  // Third position: 's' is in the file, 'n' is staged, and this one follows, so staged sections
  // count towards the number.
  EXPECT_EQ(anon, "cfg03b619");
  ASSERT_EQ(tuci_set(mine.get(), "p." + anon + ".k", "v"), 0);
  // The typed path resolves against staged state too: -1 is the section just added, which is index
  // 1 after 's'.
  ASSERT_EQ(tuci_set(mine.get(), "p.@t[-1].k2", "v2"), 0);

  EXPECT_EQ(get(mine.get(), "p.s.a"), "changed");
  EXPECT_EQ(get(mine.get(), "p.s.b"), "<missing>");
  EXPECT_EQ(get(mine.get(), "p.n.l"), "x");
  EXPECT_EQ(tuci_section_count(mine.get(), "p.@t"), 2);
  EXPECT_EQ(get(mine.get(), "p.@t[1].k"), "v");
  EXPECT_EQ(get(mine.get(), "p.@t[1].k2"), "v2");

  EXPECT_EQ(get(other.get(), "p.s.a"), "1");
  EXPECT_EQ(get(other.get(), "p.s.b"), "2");
  EXPECT_EQ(get(other.get(), "p.n"), "<missing>");
  EXPECT_EQ(read("p"), "config t 's'\n\toption a '1'\n\toption b '2'\n");

  ASSERT_EQ(tuci_commit(mine.get(), "p"), 0);
  // The anonymous section is written without a name. Its generated name is derived again on
  // loading and comes out the same here because its position has not changed.
  EXPECT_EQ(read("p"),
            "\nconfig t 's'\n\toption a 'changed'\n"
            "\nconfig u 'n'\n\tlist l 'x'\n"
            "\nconfig t\n\toption k 'v'\n\toption k2 'v2'\n\n");
  TuciHandle later = tuci_init();
  EXPECT_EQ(get(later.get(), "p.cfg03b619.k"), "v");
  EXPECT_EQ(get(mine.get(), "p.cfg03b619.k2"), "v2");
}

TEST_F(UciStage, AnonymousNamesFollowPositionAndType) {
  write("p", "config modem 'first'\n");
  TuciHandle ctx = tuci_init();
  std::string name;
  ASSERT_EQ(tuci_add_section(ctx.get(), "p", "modem", name), 0);
  EXPECT_EQ(name, "cfg0203f7");
  ASSERT_EQ(tuci_add_section(ctx.get(), "p", "apn-rule", name), 0);
  EXPECT_EQ(name, "cfg03cec9");
  ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
  EXPECT_EQ(read("p"), "\nconfig modem 'first'\n\nconfig modem\n\nconfig apn-rule\n\n");
  TuciHandle reader = tuci_init();
  EXPECT_EQ(tuci_sections(reader.get(), "p"),
            (std::vector<std::string>{"first", "cfg0203f7", "cfg03cec9"}));
}

TEST_F(UciStage, SetNameSemantics) {
  // Already in the layout a commit writes, so rows that change nothing expect this same text
  // whether or not the file is rewritten.
  const std::string before = "\nconfig t 's'\n\toption o '1'\n\n";
  struct Row {
    const char* section;
    const char* option;
    const char* value;
    int rc;
    const char* after;
  } rows[] = {
      {"n", nullptr, "u", 0, "\nconfig t 's'\n\toption o '1'\n\nconfig u 'n'\n\n"},
      {"s", nullptr, "other", 0, "\nconfig t 's'\n\toption o '1'\n\n"},  // existing one stays
      {"s", "o", "2", 0, "\nconfig t 's'\n\toption o '2'\n\n"},
      {"s", "p", "x", 0, "\nconfig t 's'\n\toption o '1'\n\toption p 'x'\n\n"},
      {"s", "o", "", 0, "\nconfig t 's'\n\n"},
      {"@t[0]", "o", "3", 0, "\nconfig t 's'\n\toption o '3'\n\n"},
      {"s", "o", nullptr, 0, "\nconfig t 's'\n\toption o '1'\n\n"},  // null value: nothing
      {"n", nullptr, nullptr, 0, "\nconfig t 's'\n\toption o '1'\n\n"},
      {"n", "o", "1", -1, "\nconfig t 's'\n\toption o '1'\n\n"},  // no such section
  };
  // With a null option the value is a type: a missing section is created, an existing one keeps
  // its type. A null value succeeds without doing anything, even for a missing section, while an
  // empty one removes the option.
  for (const Row& row : rows) {
    write("p", before);
    TuciHandle ctx = tuci_init();
    EXPECT_EQ(tuci_set_name(ctx.get(), "p", row.section, row.option, row.value), row.rc)
        << row.section << "." << (row.option ? row.option : "(null)");
    ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
    EXPECT_EQ(read("p"), row.after) << row.section << "." << (row.option ? row.option : "(null)");
  }
}

TEST_F(UciStage, DeleteNameRemovesOneOption) {
  write("p", "config t 's'\n\toption a '1'\n\tlist b '2'\n\tlist b '3'\n");
  TuciHandle ctx = tuci_init();
  EXPECT_EQ(tuci_delete_name(ctx.get(), "p", "s", "b"), 0);
  // The staged deletion is visible to its own handle at once, so the second attempt finds nothing.
  // Its failure leaves the first deletion staged, and the commit drops both list items.
  EXPECT_EQ(tuci_delete_name(ctx.get(), "p", "s", "b"), -1);
  ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
  EXPECT_EQ(read("p"), "\nconfig t 's'\n\toption a '1'\n\n");
}

// ---- commit ----

using UciCommit = UciRoot;

TEST_F(UciCommit, CreatesAMissingPackage) {
  TuciHandle ctx = tuci_init();
  // A package without a file loads as an empty one, in contrast to a file that does not parse,
  // which returns -1.
  EXPECT_EQ(tuci_load(ctx.get(), "fresh"), 0);
  EXPECT_EQ(tuci_sections(ctx.get(), "fresh"), std::vector<std::string>{});
  // The section has to be staged before its option, since setting an option in a section that does
  // not exist is refused.
  ASSERT_EQ(tuci_set(ctx.get(), "fresh.global", "tarnmodem"), 0);
  ASSERT_EQ(tuci_set(ctx.get(), "fresh.global.usbnode", "1-1.2"), 0);
  ASSERT_EQ(tuci_commit(ctx.get(), "fresh"), 0);
  EXPECT_EQ(read("fresh"), "\nconfig tarnmodem 'global'\n\toption usbnode '1-1.2'\n\n");
  EXPECT_EQ(config_dir(), std::vector<std::string>{"fresh"});
}

TEST_F(UciCommit, NothingStagedWritesNothing) {
  TuciHandle ctx = tuci_init();
  // This covers a package that was looked up but not changed; the second commit names one the
  // handle has not touched. Neither may create a file.
  EXPECT_EQ(get(ctx.get(), "none.s.o"), "<missing>");
  EXPECT_EQ(tuci_commit(ctx.get(), "none"), 0);
  EXPECT_EQ(tuci_commit(ctx.get(), "never_loaded"), 0);
  EXPECT_EQ(config_dir(), std::vector<std::string>{});
}

// A committer killed before its rename leaves ".<package>.tuci-XXXXXX". The next commit of that
// package removes such a file once it is older than a minute and nobody holds it locked; fresh
// or locked ones, and those of other packages, stay.
TEST_F(UciCommit, RemovesStaleTempFilesOfThePackage) {
  write("p", "config t 's'\n");
  // Against the one-minute limit, 120 s is old and 5 s is fresh. The last name has seven
  // characters after the dash where the temporary pattern has six, so it is not taken for one and
  // stays despite its age.
  const struct {
    const char* name;
    int age_s;
    bool locked;
    bool stays;
  } files[] = {
      {".p.tuci-AAAAAA", 120, false, false}, {".p.tuci-BBBBBB", 5, false, true},
      {".p.tuci-CCCCCC", 120, true, true},   {".q.tuci-DDDDDD", 120, false, true},
      {".p.tuci-EEEEEEE", 120, false, true},
  };
  // Keeps the descriptors open, and with them the locks, until the test ends.
  std::vector<UniqueFd> held;
  std::vector<std::string> expected = {"p"};
  for (const auto& f : files) {
    fs::path path = root_ / "etc/config" / f.name;
    std::ofstream(path) << "config t 'half'\n";
    // Back-dating has to follow the write, which would set the modification time to now.
    struct timespec times[2] = {{time(nullptr) - f.age_s, 0}, {time(nullptr) - f.age_s, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    if (f.locked) {
      held.emplace_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      // flock locks belong to the open file description, so they also conflict between two
      // separate opens in one process. That lets this test hold the lock and run the commit
      // itself; fcntl record locks would not conflict here.
      ASSERT_EQ(flock(held.back().get(), LOCK_EX), 0);
    }
    if (f.stays) expected.push_back(f.name);
  }
  // config_dir() returns sorted names, so the expectation is sorted the same way.
  std::sort(expected.begin(), expected.end());
  TuciHandle ctx = tuci_init();
  ASSERT_EQ(tuci_set(ctx.get(), "p.s.o", "1"), 0);
  ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
  EXPECT_EQ(config_dir(), expected);
  EXPECT_EQ(read("p"), "\nconfig t 's'\n\toption o '1'\n\n");
}

TEST_F(UciCommit, KeepsTheFileMode) {
  write("p", "config t 's'\n");
  // The commit puts a new file in place of the old one, so the mode has to be carried over. 0600
  // is narrower than the 0644 a new file gets under the common umask 022, which makes a lost mode
  // show.
  ASSERT_EQ(chmod(config("p").c_str(), 0600), 0);
  TuciHandle ctx = tuci_init();
  ASSERT_EQ(tuci_set(ctx.get(), "p.s.o", "1"), 0);
  ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
  struct stat st;
  ASSERT_EQ(stat(config("p").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UciCommit, MergesWhatAnotherHandleCommittedMeanwhile) {
  write("p", "config t 's'\n\toption keep '1'\n\tlist l 'a'\nconfig t 'gone'\n");
  TuciHandle first = tuci_init();
  TuciHandle second = tuci_init();
  ASSERT_EQ(tuci_set(first.get(), "p.s.x", "from first"), 0);
  ASSERT_EQ(tuci_add_list(first.get(), "p.s.l", "b"), 0);
  std::string a1;
  ASSERT_EQ(tuci_add_section(first.get(), "p", "t", a1), 0);
  ASSERT_EQ(tuci_set(first.get(), "p." + a1 + ".by", "first"), 0);
  // The other handle deletes this section before the first one commits. That commit must still
  // succeed, dropping this change and keeping the rest.
  ASSERT_EQ(tuci_set(first.get(), "p.gone.o", "lost with its section"), 0);

  ASSERT_EQ(tuci_set(second.get(), "p.s.y", "from second"), 0);
  ASSERT_EQ(tuci_add_list(second.get(), "p.s.l", "c"), 0);
  std::string a2;
  // Both handles see 's' and 'gone' and add a third section of the same type, so a1 and a2 are the
  // same generated name. The expected text shows that each "by" option nevertheless follows its
  // own section through the merge.
  ASSERT_EQ(tuci_add_section(second.get(), "p", "t", a2), 0);
  ASSERT_EQ(tuci_set(second.get(), "p." + a2 + ".by", "second"), 0);
  ASSERT_EQ(tuci_delete(second.get(), "p.gone"), 0);
  ASSERT_EQ(tuci_commit(second.get(), "p"), 0);

  // The first handle loaded the file before the second one committed, so its changes are applied
  // to the current file, not to the copy it loaded. Hence the order: "c" comes before "b", and y
  // before x.
  ASSERT_EQ(tuci_commit(first.get(), "p"), 0);
  EXPECT_EQ(read("p"),
            "\nconfig t 's'\n\toption keep '1'\n\tlist l 'a'\n\tlist l 'c'\n\tlist l 'b'\n"
            "\toption y 'from second'\n\toption x 'from first'\n"
            "\nconfig t\n\toption by 'second'\n"
            "\nconfig t\n\toption by 'first'\n\n");
  TuciHandle reader = tuci_init();
  std::vector<std::string> items;
  ASSERT_EQ(tuci_get_list(reader.get(), "p.s.l", items), 0);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(get(reader.get(), "p.s.x"), "from first");
  EXPECT_EQ(get(reader.get(), "p.s.y"), "from second");
  // Index 0 is 's', which has the same type, so the added sections are 1 and 2 in commit order.
  EXPECT_EQ(get(reader.get(), "p.@t[1].by"), "second");
  EXPECT_EQ(get(reader.get(), "p.@t[2].by"), "first");
  EXPECT_EQ(get(reader.get(), "p.gone"), "<missing>");
  // The committing handle now reads the merged file.
  EXPECT_EQ(get(first.get(), "p.s.y"), "from second");
}

TEST_F(UciCommit, RefusesToOverwriteAnUnreadableFile) {
  const std::string broken = "config t 's'\n\toption o 'unterminated\n";
  write("p", "config t 's'\n");
  TuciHandle ctx = tuci_init();
  ASSERT_EQ(tuci_set(ctx.get(), "p.s.o", "1"), 0);
  // The change was staged against a readable file, so the failure has to come from the commit
  // reading the file again.
  write("p", broken);
  EXPECT_EQ(tuci_commit(ctx.get(), "p"), -1);
  EXPECT_EQ(read("p"), broken);
  EXPECT_EQ(config_dir(), std::vector<std::string>{"p"});
  // Still staged: once the file is repaired the commit goes through.
  write("p", "config t 's'\n\toption other '2'\n");
  ASSERT_EQ(tuci_commit(ctx.get(), "p"), 0);
  // The result holds both the option from the new file and the one staged before the failed
  // commit, which shows that the failure did not discard it.
  EXPECT_EQ(read("p"), "\nconfig t 's'\n\toption other '2'\n\toption o '1'\n\n");
}

}  // namespace

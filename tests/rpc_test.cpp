// The RPC side as rpcd sees it: the plugin's exported names, tarn_modem_rpc's "list" and "call",
// and the argument and error conventions every handler shares.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/uci.h"
#include "rpc/method_index.h"
#include "rpc/rpc.h"
#include "support/sandbox.h"

namespace {

using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;

// Without JSON_SORT_KEYS jansson keeps insertion order, so the expected strings below also pin the
// order of keys, such as err_code before err_msg.
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, 0));
  return text ? text.get() : "";
}

// Keeps the order of the index, which the export map is compared against.
std::vector<std::string> index_names() {
  std::vector<std::string> names;
  for (const RpcMethod& method : rpc_method_index()) names.emplace_back(method.name);
  return names;
}

// Defined global dynamic symbols of the built plugin, as the loader sees them (the MIPS linker
// keeps a local symbol in .dynsym too). The target's own nm reads the target's files.
std::vector<std::string> exported_symbols(const Sandbox& box) {
  RunResult r = box.run(
      {TARN_NM, "-D", "--defined-only", "--extern-only", tarn_test::built_program("tarn_modem.so")});
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value. If nm fails, the test is marked failed and the caller goes on with whatever was
  // printed.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // The name is what follows the last space: "00001a2c T get_info" gives "get_info". Lines
    // without a space are dropped.
    size_t space = line.rfind(' ');
    if (space != std::string::npos) names.push_back(line.substr(space + 1));
  }
  return names;
}

// The host refuses some requests before it reads its input; writing the rest of that input must
// not end the test.
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Runs the host in the sandbox with the method as its argument and the JSON on stdin. Entries of
// env have the form NAME=value, as the plugin override below shows.
RunResult call(const Sandbox& box, const std::string& method, const std::string& input,
               std::vector<std::string> env = {}) {
  return box.run({"tarn_modem_rpc", "call", method}, input, std::move(env));
}

TEST(MethodIndex, ExportMapNamesExactlyTheIndexedMethods) {
  std::ifstream map(std::string(TARN_SOURCE_DIR) + "/rpc/tarn_modem.map");
  std::vector<std::string> mapped;
  bool in_global = false;
  // Collects one name per line between "global:" and "local:". For "    get_info;" the first
  // non-space is at 4 and the semicolon at 12, so substr(4, 8) gives "get_info". Only spaces are
  // skipped: a tab used as indentation would end up in the name. A name on the same line as
  // "global:" is not collected.
  for (std::string line; std::getline(map, line);) {
    if (line.find("global:") != std::string::npos) in_global = true;
    else if (line.find("local:") != std::string::npos) in_global = false;
    else if (in_global && line.find(';') != std::string::npos)
      mapped.push_back(line.substr(line.find_first_not_of(' '),
                                   line.find(';') - line.find_first_not_of(' ')));
  }
  // Compares vectors, so the map must list the methods in the order of the index too. An
  // unreadable map leaves mapped empty and fails here.
  EXPECT_EQ(mapped, index_names());
  // A new method needs an entry in the index and in the map, and both counts here raised.
  EXPECT_EQ(index_names().size(), 37u);
  // A set drops duplicates, so 37 distinct names show that none is listed twice.
  EXPECT_EQ(std::set<std::string>(mapped.begin(), mapped.end()).size(), 37u);
}

// A signature holds a sample value per argument, and the sample's JSON type is what counts: 32 for
// an integer, "str" for a string, true for a boolean, {} for an object. A method without arguments
// gives an empty object.
TEST(MethodIndex, ArgumentsAreGivenByExamplesOfTheirJsonType) {
  struct Case {
    const char* method;
    const char* signature;
  };
  const Case cases[] = {
      {"get_info", "{}"},
      {"get_signals", "{\"time\": 32}"},
      {"set_traffic_auto_save", "{\"bus\": \"str\", \"enable\": true}"},
      {"set_connect",
       "{\"bus\": \"str\", \"mode\": 32, \"config\": {}, \"confirm_within\": 32}"},
      {"get_watchdog_status", "{\"bus\": \"str\"}"},
  };
  for (const Case& c : cases) {
    // The lookup returns null for an unknown name, and the fatal check keeps the next line from
    // dereferencing it.
    const RpcMethod* method = find_rpc_method(c.method);
    ASSERT_NE(method, nullptr) << c.method;
    JsonPtr signature(rpc_method_signature(*method));
    EXPECT_EQ(dump(signature.get()), c.signature) << c.method;
  }
  // Names are matched with their case, so a capital letter is enough to miss.
  EXPECT_EQ(find_rpc_method("Get_info"), nullptr);
}

TEST(RpcPlugin, ExportsTheHandlersAndNothingElse) {
  Sandbox box;
  std::vector<std::string> symbols = exported_symbols(box);
  std::vector<std::string> names = index_names();
  // This direction is strict: one exported symbol outside the index fails the test. The reverse is
  // not required, so a plugin may lack indexed methods.
  for (const std::string& symbol : symbols)
    EXPECT_NE(std::find(names.begin(), names.end(), symbol), names.end())
        << "exported but not a method: " << symbol;
  // Two handlers that must be there. Without them an empty symbol list would pass the loop above.
  for (const char* handler : {"get_level_config", "get_signals"})
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), handler), symbols.end()) << handler;
}

TEST(RpcHost, ListNamesEveryExportedHandlerWithItsArguments) {
  Sandbox box;
  std::vector<std::string> symbols = exported_symbols(box);
  // Built in index order from the methods the plugin exports, so the host's output must follow
  // that order as well. json_object_set_new takes over the reference to each signature, which
  // therefore needs no release of its own.
  JsonPtr expected(json_object());
  for (const RpcMethod& method : rpc_method_index())
    if (std::find(symbols.begin(), symbols.end(), method.name) != symbols.end())
      json_object_set_new(expected.get(), method.name, rpc_method_signature(method));

  RunResult r = box.run({"tarn_modem_rpc", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, dump(expected.get()) + "\n");
  // Equal sizes mean that no exported symbol was left out of the expected object for want of an
  // index entry.
  EXPECT_EQ(json_object_size(expected.get()), symbols.size());
}

TEST(RpcHost, EmptyInputIsAnEmptyArgumentObject) {
  Sandbox box;
  // The answer to an explicit {} is the yardstick. If that call fails, comparing against it would
  // prove nothing, hence the fatal check.
  RunResult with_object = call(box, "get_level_config", "{}");
  ASSERT_EQ(with_object.status, 0) << with_object.err;
  // Nothing at all, a bare newline, and spaces with a line end must all read as {}.
  for (const char* input : {"", "\n", " \r\n"}) {
    RunResult r = call(box, "get_level_config", input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, with_object.out);
  }
}

TEST(RpcHost, RefusalsPrintOneLineOnStderrAndNothingElse) {
  ASSERT_TRUE(kSigpipeIgnored);
  Sandbox box;
  // This file exists but cannot be loaded, which is a different failure from the missing path used
  // in another row.
  box.write("/tmp/not-a-plugin.so", "not an ELF file\n");
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::vector<std::string> env;
    std::string error;  // whole stderr, or its first part when it ends with "..."
  };
  // Covers an unknown name, a name in the wrong case, JSON that is not an object, truncated JSON,
  // a second value after the first, a plugin that does not load and a missing subcommand.
  const Case cases[] = {
      {{"tarn_modem_rpc", "call", "get_nothing"}, "{}", {},
       "tarn_modem_rpc: unknown method: get_nothing\n"},
      {{"tarn_modem_rpc", "call", "GET_LEVEL_CONFIG"}, "{}", {},
       "tarn_modem_rpc: unknown method: GET_LEVEL_CONFIG\n"},
      {{"tarn_modem_rpc", "call", "get_level_config"}, "[]", {},
       "tarn_modem_rpc: input is not a JSON object\n"},
      {{"tarn_modem_rpc", "call", "get_level_config"}, "42", {},
       "tarn_modem_rpc: input is not a JSON object\n"},
      {{"tarn_modem_rpc", "call", "get_level_config"}, "{\"a\": 1", {},
       "tarn_modem_rpc: input is not a JSON object\n"},
      {{"tarn_modem_rpc", "call", "get_level_config"}, "{} {}", {},
       "tarn_modem_rpc: input is not a JSON object\n"},
      {{"tarn_modem_rpc", "call", "get_level_config"}, "{}",
       {"TARN_MODEM_PLUGIN=" + box.path("/tmp/missing.so")},
       "tarn_modem_rpc: cannot load the plugin: ..."},
      {{"tarn_modem_rpc", "list"}, "",
       {"TARN_MODEM_PLUGIN=" + box.path("/tmp/not-a-plugin.so")},
       "tarn_modem_rpc: cannot load the plugin: ..."},
      {{"tarn_modem_rpc"}, "", {}, "usage: tarn_modem_rpc list | call <method>\n"},
  };
  for (const Case& c : cases) {
    RunResult r = box.run(c.argv, c.input, c.env);
    SCOPED_TRACE(c.error);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The text after "cannot load the plugin: " comes from outside this table, so such rows end in
    // "..." and only the part before it is compared. The size test comes first because size() is
    // unsigned and would wrap on subtraction.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(r.err.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.err;
      // The first newline must also be the last character, so the message is exactly one line.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
  }
}

// A plugin that lacks a method: any shared library without the handlers, such as jansson's own.
TEST(RpcHost, AMethodThePluginLacksIsUnknown) {
  Sandbox box;
  Dl_info info{};
  // Finds the file that holds json_object from its address, so no library path is written here.
  // dladdr returns zero on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&json_object), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string plugin = std::string("TARN_MODEM_PLUGIN=") + info.dli_fname;
  RunResult r = call(box, "get_info", "{}", {plugin});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarn_modem_rpc: unknown method: get_info\n");
  // With the same plugin, "list" succeeds with an empty object, while "call" refuses the method
  // with status 1.
  RunResult listed = box.run({"tarn_modem_rpc", "list"}, "", {plugin});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "{}\n");
}

// What every handler reads, whatever the JSON type that came.
TEST(RpcConventions, ArgumentReaders) {
  JsonPtr args(json_loads(
      "{\"t\": true, \"f\": false, \"s_true\": \"true\", \"one\": 1, \"null\": null,"
      " \"n\": -7, \"real\": 5.0, \"s5\": \"5\", \"text\": \"1-1.2\", \"obj\": {}}",
      0, nullptr));
  ASSERT_TRUE(args);
  json_t* a = args.get();
  // Only a JSON true reads as true. The text "true", the number 1, null and an absent key all read
  // false.
  EXPECT_TRUE(rpc_arg_bool(a, "t"));
  for (const char* key : {"f", "s_true", "one", "null", "missing", "obj"})
    EXPECT_FALSE(rpc_arg_bool(a, key)) << key;
  // Only JSON integers count: 5.0 is a real and "5" a string, so both read 0. A handler cannot
  // tell these, or a missing key, from a 0 that was sent.
  EXPECT_EQ(rpc_arg_int(a, "n"), -7);
  for (const char* key : {"real", "s5", "t", "missing"}) EXPECT_EQ(rpc_arg_int(a, key), 0) << key;
  // Other types and missing keys give a null pointer rather than an empty string, so a caller must
  // check before using it.
  EXPECT_STREQ(rpc_arg_string(a, "text"), "1-1.2");
  for (const char* key : {"one", "t", "null", "missing", "obj"})
    EXPECT_EQ(rpc_arg_string(a, key), nullptr) << key;
}

TEST(RpcConventions, ErrorsAreNegativeJsonIntegers) {
  JsonPtr result(json_object());
  // The smallest int, written as a subtraction because 2147483648 does not fit an int and
  // -2147483648 would have a wider type.
  rpc_set_err(result.get(), -2147483647 - 1);
  EXPECT_EQ(dump(result.get()), "{\"err_code\": -2147483648}");
  // A second call replaces the code: the dump below has one err_code, now -2.
  rpc_set_err(result.get(), -2);
  rpc_set_err_msg(result.get(), "The command too long");
  EXPECT_EQ(dump(result.get()), "{\"err_code\": -2, \"err_msg\": \"The command too long\"}");

  JsonPtr thrown(json_object());
  // An exception stops at the guard: it returns 0 and stores err_code -1, and the text "boom" does
  // not reach the result.
  EXPECT_EQ(rpc_guard(thrown.get(), []() -> int { throw std::runtime_error("boom"); }), 0);
  EXPECT_EQ(dump(thrown.get()), "{\"err_code\": -1}");
}

// Lets a test leave out handlers the plugin does not contain. Each call runs nm again.
bool exported(const Sandbox& box, const std::string& name) {
  std::vector<std::string> symbols = exported_symbols(box);
  return std::find(symbols.begin(), symbols.end(), name) != symbols.end();
}

// The same conventions through the host and the handlers of other subsystems, once built.
TEST(RpcConventions, ABooleanGivenAsTextOrNumberReadsFalse) {
  Sandbox box(SandboxOptions{{"ec25"}});
  if (!exported(box, "set_traffic_auto_save")) GTEST_SKIP() << "set_traffic_auto_save not built";
  struct Case {
    const char* enable;
    const char* stored;
  };
  // The enable text is pasted into the JSON as it stands: true is a boolean and stores "1", while
  // "\"true\"" is a string and 1 a number, and both store "0". The rows share a sandbox, so the
  // second one also shows the stored "1" being overwritten.
  for (const Case& c : {Case{"true", "1"}, Case{"\"true\"", "0"}, Case{"1", "0"}}) {
    RunResult r = call(box, "set_traffic_auto_save",
                       std::string("{\"bus\": \"1-1.2\", \"enable\": ") + c.enable + "}");
    EXPECT_EQ(r.status, 0) << r.err;
    // Opened after the call, because the host stores the value from another process.
    TuciHandle uci = tuci_init();
    std::string stored;
    // The section name comes from the bus, with the dash and the dot turned into underscores:
    // 1-1.2 gives modem_1_1_2.
    tuci_get(uci.get(), "tarnmodem.modem_1_1_2.traffic_auto_save", stored);
    EXPECT_EQ(stored, c.stored) << "enable " << c.enable;
  }
}

TEST(RpcConventions, ANegativeSlotResultArrivesAsANegativeErrCode) {
  struct Case {
    const char* modem;
    const char* method;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      // No simulator on the EC25's AT port: the exchange fails, the slot answers -2.
      {"ec25", "get_traffic_config", "{\"bus\": \"1-1.2\"}", "{\"err_code\": -2}\n"},
      // The E3276 has no cell list slot.
      {"e3276", "get_cells_info", "{\"bus\": \"1-1.3\"}", "{\"err_code\": -2}\n"},
  };
  // Counts the cases whose handler is present, so the test is skipped only when neither could run.
  int ran = 0;
  for (const Case& c : cases) {
    Sandbox box(SandboxOptions{{c.modem}});
    if (!exported(box, c.method)) continue;
    ++ran;
    RunResult r = call(box, c.method, c.input);
    // The host exits with 0 although the operation failed; the failure is told only by err_code in
    // the output.
    EXPECT_EQ(r.status, 0) << c.method << ": " << r.err;
    EXPECT_EQ(r.out, c.output) << c.method;
  }
  if (ran == 0) GTEST_SKIP() << "no handler with an operation slot built yet";
}

// uhttpd's /ubus adds "ubus_rpc_session" to every call's arguments (rpcd passes it on): each
// handler must answer exactly as without it.
TEST(RpcConventions, TheSessionKeyOfUhttpdChangesNoAnswer) {
  tarn_test::Ec25Sandbox ec25;
  const Sandbox& box = ec25.box;
  const char* session = "\"ubus_rpc_session\": \"8d0b2f3a5c6e7f8091a2b3c4d5e6f708\"";
  struct Case {
    const char* method;
    const char* args;  // inside the braces, without the session key
  };
  const Case reads[] = {
      {"get_info", ""},          {"get_status", ""},
      {"get_name", ""},          {"get_sim_signal", ""},
      {"get_sim_info", ""},      {"get_signals", ""},
      {"get_level_config", ""},  {"get_cell_tower", ""},
      {"get_sms_list", ""},      {"get_debug_msg", "\"bus\": \"1-1.2\""},
      {"get_cells_info", "\"bus\": \"1-1.2\""},
      {"get_traffic_config", "\"bus\": \"1-1.2\""},
      {"get_config", "\"bus\": \"1-1.2\""},
      {"get_profile_list", "\"bus\": \"1-1.2\""},
      {"get_slot_config", "\"bus\": \"1-1.2\""},
  };
  // Both calls run in the same sandbox, so these methods must not change what the next call reads.
  // Methods the plugin lacks are passed over.
  for (const Case& c : reads) {
    if (!exported(box, c.method)) continue;
    std::string plain = std::string("{") + c.args + "}";
    // The comma is added only when there are other arguments: get_info sends just the session key,
    // get_config sends the bus, a comma and the key.
    std::string with = std::string("{") + c.args + (*c.args ? ", " : "") + session + "}";
    RunResult a = call(box, c.method, plain);
    RunResult b = call(box, c.method, with);
    // The status is compared with the plain call's, not with 0, so a method that fails here must
    // fail the same way with the key.
    EXPECT_EQ(b.status, a.status) << c.method;
    EXPECT_EQ(b.out, a.out) << c.method;
  }
  // A write with the key does its work: the message lands in the spool as without it.
  RunResult sent = call(box, "send_sms",
                        std::string("{\"bus\": \"1-1.2\", \"phone_number\": \"+4915112345678\", "
                                    "\"body\": \"hello\", \"timeout\": 0, ") +
                            session + "}");
  // An empty object means that no err_code was set. Unlike the reads above, this part does not
  // look for the handlers first, so the plugin must have both send_sms and get_sms_list.
  EXPECT_EQ(sent.out, "{}\n") << sent.err;
  RunResult list = call(box, "get_sms_list", std::string("{") + session + "}");
  EXPECT_NE(list.out.find("\"body\": \"hello\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"status\": 3"), std::string::npos) << list.out;
}

}  // namespace

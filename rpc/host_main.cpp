// tarn_modem_rpc: the RPC host, an rpcd "exec" plugin (install as /usr/libexec/rpcd/tarn.modem).
//
//   tarn_modem_rpc list           {"<method>": {"<arg>": <example>, ...}, ...} for every handler
//                                 the plugin exports
//   tarn_modem_rpc call <method>  argument object on stdin (empty: {}), result object on stdout
//
// The handlers live in tarn_modem.so: $TARN_MODEM_PLUGIN, else beside this program, else the
// installed library. Errors are one line on stderr, exit 1, and nothing on stdout. A handler's
// non-zero return value (set_upgrade reports only through it) becomes the exit status, taken as
// a byte (-2 exits 254); its result is printed all the same.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <jansson.h>

#include "platform/json.h"
#include "rpc/method_index.h"

#ifndef TARN_PLUGIN_INSTALL_PATH
#define TARN_PLUGIN_INSTALL_PATH "/usr/lib/tarn_modem.so"
#endif

namespace {

using Handler = int (*)(json_t*, json_t*);
constexpr char kPluginName[] = "tarn_modem.so";

int fail(const std::string& message) {
  std::fprintf(stderr, "tarn_modem_rpc: %s\n", message.c_str());
  return 1;
}

std::string program_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string plugin_path() {
  const char* env = std::getenv("TARN_MODEM_PLUGIN");
  if (env && *env) return env;
  std::string beside = program_dir() + kPluginName;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return TARN_PLUGIN_INSTALL_PATH;
}

// The plugin stays loaded until the process ends: unloading it first would leave
// LeakSanitizer's reports of its allocations without names.
void* load_plugin(std::string& error) {
  std::string path = plugin_path();
  void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    const char* why = dlerror();
    error = std::string("cannot load the plugin: ") + (why ? why : path.c_str());
  }
  return plugin;
}

Handler find_handler(void* plugin, const RpcMethod& method) {
  return reinterpret_cast<Handler>(dlsym(plugin, method.name));
}

bool print_json(json_t* value) {
  JsonText text(json_dumps(value, 0));
  if (!text) return false;
  std::fputs(text.get(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

std::string read_stdin() {
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Empty input stands for {}; anything else must be one JSON object.
JsonPtr parse_args(const std::string& text) {
  if (is_blank(text)) return JsonPtr(json_object());
  JsonPtr args(json_loadb(text.data(), text.size(), 0, nullptr));
  if (!json_is_object(args.get())) return nullptr;
  return args;
}

// Exit statuses are one byte; a return value that would wrap to 0 still fails.
int exit_status(int rc) {
  if (rc == 0) return 0;
  return (rc & 0xff) != 0 ? rc & 0xff : 255;
}

int list_methods() {
  std::string error;
  void* plugin = load_plugin(error);
  if (!plugin) return fail(error);
  JsonPtr methods(json_object());
  for (const RpcMethod& method : rpc_method_index())
    if (find_handler(plugin, method))
      json_object_set_new(methods.get(), method.name, rpc_method_signature(method));
  return print_json(methods.get()) ? 0 : fail("cannot write the method list");
}

int call_method(std::string_view name) {
  const RpcMethod* method = find_rpc_method(name);
  if (!method) return fail("unknown method: " + std::string(name));
  JsonPtr args = parse_args(read_stdin());
  if (!args) return fail("input is not a JSON object");
  std::string error;
  void* plugin = load_plugin(error);
  if (!plugin) return fail(error);
  Handler handler = find_handler(plugin, *method);
  if (!handler) return fail("unknown method: " + std::string(name));
  JsonPtr result(json_object());
  int rc = handler(args.get(), result.get());
  if (!print_json(result.get())) return fail("cannot write the result");
  return exit_status(rc);
}

int usage() {
  std::fputs("usage: tarn_modem_rpc list | call <method>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "list") return list_methods();
  if (argc == 3 && std::string_view(argv[1]) == "call") return call_method(argv[2]);
  return usage();
}

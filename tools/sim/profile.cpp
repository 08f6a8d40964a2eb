// Model profiles: JSON files mapping AT commands to the module's raw replies.
#include <jansson.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "tools/sim/sim.h"

#ifndef TARN_SIM_PROFILE_DIR
#define TARN_SIM_PROFILE_DIR "tools/sim/profiles"
#endif

namespace tarn_sim {
namespace {

// Dropping the root's last reference frees the whole tree. Pointers from json_object_get are
// borrowed, so they stay usable only while the root is held, and each string has to be copied out
// before that.
struct JsonDecref {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A missing key counts as success and leaves out untouched, so the caller's initial value is the
// default. A negative number or a non-integer such as 1.5 fails.
bool parse_int(json_t* obj, const char* key, long long& out) {
  json_t* v = json_object_get(obj, key);
  if (!v) return true;
  if (!json_is_integer(v)) return false;
  out = json_integer_value(v);
  return out >= 0;
}

// A rule is either a bare reply string or an object:
// {"reply": s | "replies": [s...], "silent": b, "delay_ms": n, "chunk": n, "chunk_gap_ms": n,
//  "then": s, "then_ms": n}
bool parse_rule(json_t* value, Rule& rule, std::string& why) {
  if (json_is_string(value)) {
    rule.replies.assign(1, json_string_value(value));
    return true;
  }
  if (!json_is_object(value)) {
    why = "rule must be a string or an object";
    return false;
  }
  json_t* reply = json_object_get(value, "reply");
  json_t* replies = json_object_get(value, "replies");
  if (reply && !json_is_string(reply)) {
    why = "\"reply\" must be a string";
    return false;
  }
  if (reply) rule.replies.assign(1, json_string_value(reply));
  if (replies) {
    if (!json_is_array(replies) || json_array_size(replies) == 0) {
      why = "\"replies\" must be a non-empty array of strings";
      return false;
    }
    // When both keys are given, "replies" wins: the single "reply" stored above is thrown away
    // here.
    rule.replies.clear();
    size_t i;
    json_t* item;
    json_array_foreach(replies, i, item) {
      if (!json_is_string(item)) {
        why = "\"replies\" must be a non-empty array of strings";
        return false;
      }
      rule.replies.emplace_back(json_string_value(item));
    }
  }
  json_t* silent = json_object_get(value, "silent");
  if (silent && !json_is_boolean(silent)) {
    why = "\"silent\" must be a boolean";
    return false;
  }
  rule.silent = silent && json_is_true(silent);
  json_t* endless = json_object_get(value, "endless");
  if (endless && !json_is_boolean(endless)) {
    why = "\"endless\" must be a boolean";
    return false;
  }
  rule.endless = endless && json_is_true(endless);
  // Zero is the default for all four: no delay, no splitting, no gap, and "then" straight after
  // the reply.
  long long delay = 0, chunk = 0, gap = 0, then_ms = 0;
  if (!parse_int(value, "delay_ms", delay) || !parse_int(value, "chunk", chunk) ||
      !parse_int(value, "chunk_gap_ms", gap)) {
    why = "\"delay_ms\", \"chunk\" and \"chunk_gap_ms\" must be non-negative integers";
    return false;
  }
  if (!parse_int(value, "then_ms", then_ms)) {
    why = "\"then_ms\" must be a non-negative integer";
    return false;
  }
  json_t* then = json_object_get(value, "then");
  if (then && !json_is_string(then)) {
    why = "\"then\" must be a string";
    return false;
  }
  if (then) rule.then = json_string_value(then);
  rule.then_ms = static_cast<int>(then_ms);
  rule.delay_ms = static_cast<int>(delay);
  rule.chunk = static_cast<size_t>(chunk);
  rule.chunk_gap_ms = static_cast<int>(gap);
  // A "then" text alone is not enough: {"then": "x"} is rejected here, while {"silent": true}
  // passes with no replies at all.
  if (rule.replies.empty() && !rule.silent) {
    why = "rule has neither a reply nor \"silent\"";
    return false;
  }
  return true;
}

bool parse_rules(json_t* root, const char* key, std::map<std::string, Rule>& out,
                 std::string* error) {
  json_t* table = json_object_get(root, key);
  // Both tables are optional; a profile without one just has no rules of that kind.
  if (!table) return true;
  if (!json_is_object(table)) {
    set_error(error, std::string("\"") + key + "\" must be an object");
    return false;
  }
  const char* cmd;
  json_t* value;
  json_object_foreach(table, cmd, value) {
    Rule rule;
    std::string why;
    if (!parse_rule(value, rule, why)) {
      // The text names the table and the command, for example: commands "AT+X": rule must be a
      // string or an object.
      set_error(error, std::string(key) + " \"" + cmd + "\": " + why);
      return false;
    }
    out[cmd] = std::move(rule);
  }
  return true;
}

// A slash anywhere, or a ".json" ending with something before it, makes a path. "rm520n" is a
// plain name, "./rm520n" and "rm520n.json" are paths.
bool is_path(const std::string& name) {
  return name.find('/') != std::string::npos ||
         (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0);
}

}  // namespace

std::optional<Profile> parse_profile(std::string_view json_text, std::string* error) {
  json_error_t jerr;
  // The length is passed because a string_view need not end in NUL. jerr has a message only when
  // parsing failed, so valid JSON that is not an object gets its own text below.
  Json root(json_loadb(json_text.data(), json_text.size(), 0, &jerr));
  if (!root || !json_is_object(root.get())) {
    set_error(error, root ? "profile is not an object" : jerr.text);
    return std::nullopt;
  }
  Profile p;
  // A "model" or "fallback" of the wrong type is skipped and the default stays. The two switches
  // differ: a present "echo" or "keep_output" that is not literally true, even 1, turns the switch
  // off.
  if (json_t* model = json_object_get(root.get(), "model"); json_is_string(model))
    p.model = json_string_value(model);
  if (json_t* echo = json_object_get(root.get(), "echo")) p.echo = json_is_true(echo);
  if (json_t* keep = json_object_get(root.get(), "keep_output")) p.keep_output = json_is_true(keep);
  if (json_t* fb = json_object_get(root.get(), "fallback"); json_is_string(fb))
    p.fallback = json_string_value(fb);
  // The || stops at the first bad table, so error keeps the first failure. Rules read before it
  // are dropped together with p.
  if (!parse_rules(root.get(), "commands", p.exact, error) ||
      !parse_rules(root.get(), "prefixes", p.prefix, error))
    return std::nullopt;
  return p;
}

std::string profile_dir() {
  const char* env = std::getenv("TARN_SIM_PROFILES");
  // An environment variable that is set but empty counts as unset.
  return env && *env ? env : TARN_SIM_PROFILE_DIR;
}

std::optional<Profile> load_profile(const std::string& name_or_path, std::string* error) {
  std::string path = name_or_path;
  if (!is_path(name_or_path)) {
    // Two names share one profile file. The alias works for plain names only, since a path never
    // gets here.
    std::string name = name_or_path == "rm520n-pcie" ? "rm520n" : name_or_path;
    path = profile_dir() + "/" + name + ".json";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    set_error(error, "cannot read profile " + path);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The parser writes to a local string so that the path can be put in front, and so that a null
  // error pointer only has to be handled in set_error.
  std::string why;
  auto p = parse_profile(text.str(), &why);
  if (!p) set_error(error, path + ": " + why);
  return p;
}

}  // namespace tarn_sim

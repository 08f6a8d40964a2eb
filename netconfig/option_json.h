#pragma once
// How the text of a UCI option goes into a JSON reply: the settings, profile and slot readers
// share these, so each reply is a table of keys rather than a line per key.
#include <string>

#include <jansson.h>

enum class OptionKind {
  text,           // the text, empty included
  text_if_any,    // the text, when not empty
  number,         // its decimal value (0 when empty)
  number_if_any,  // its decimal value, when not empty
  json_if_any,    // the JSON it holds, when not empty and it parses
  flag,           // true when it starts with "1"
};

struct ReplyField {
  const char* key;     // in the reply
  const char* option;  // in the section
  OptionKind kind;
};

void put_option(json_t* obj, const char* key, OptionKind kind, const std::string& value);

// "roaming" (on unless set to a number other than 0, or empty) and "band_enable". True when the
// band filter is on as 1, so that its "band_filter_mode" and "band_list" belong in the reply.
bool put_roaming_and_band(json_t* obj, const std::string& roaming, const std::string& band_enable);

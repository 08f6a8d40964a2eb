#pragma once
// Pure parsers of the Quectel engineering-mode replies (AT+QENG, AT+QCAINFO, ATI). No I/O: the
// ratings they need come in as functions, so they run over captured replies alone.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jansson.h>

// Optional blanks, sign and leading digits as atoi reads them; 0 when there are none. Values
// beyond int saturate instead of overflowing.
int atoi_text(std::string_view text);

// The "+QENG:" lines of a reply, each up to (not including) its CR or LF and at most 1000
// characters. The next match is searched from 12 characters past the start of the previous one,
// as the modules' lines are never shorter.
std::vector<std::string> qeng_lines(std::string_view reply);

// One serving-cell line as the signal report reads it.
struct qeng_signal {
  std::string type;                          // technology field as sent
  std::optional<std::string> network_type;   // unset for a technology no test knows
  int code = 4;                              // radio mode code: 2, 3, 4, 5 or 51
  bool rated = true;                         // false: no "strength" (NR5G-NSA)
  std::vector<std::pair<const char*, int>> measurements;  // the fields read, in field order
  std::array<std::string, 4> strength_args{"0", "0", "0", "0"};  // m1..m4 of the rating
};

// A line of the "AT+QENG=\"servingcell\"" reply ("+QENG: \"servingcell\",<state>,\"LTE\",...",
// or "+QENG: \"LTE\",..." / "+QENG: \"NR5G-NSA\",..." under an NSA serving cell); nullopt
// when the line is passed over (no technology field, or a state other than "NOCONN" and
// "CONNECT", such as "SEARCH" or "LIMSRV").
std::optional<qeng_signal> parse_qeng_signal_line(std::string_view line);

struct signal_rating {
  // get_signal_strength of the type and m1..m4.
  std::function<int(const std::string& type, const std::array<std::string, 4>& m)> strength;
  // One "AT+QCAINFO" exchange: true when it reports carrier aggregation.
  std::function<bool()> carrier_aggregation;
};

// Sets the measurement keys, "network_type", "strength" and "mode" of a serving-cell reply
// into signal. The CA query is made only when `ca_support` and a line first reaches LTE.
// 0 when at least one line was taken, -1 otherwise ("mode" is then -1).
int fill_serving_signal(std::string_view reply, const signal_rating& rating, bool ca_support,
                        json_t* signal);

// True when the "+QCAINFO:" lines of a reply name a primary and a secondary cell, in any letter
// case ("PCC" and "SCC", or "PSS" and "SSS"); an echoed command line is no carrier line.
bool qcainfo_has_ca(std::string_view reply);

using level_fn = std::function<int(const std::string& type, const std::string& metric, int value)>;

// Appends one "servingcell" entry per taken line of an "AT+QENG=\"servingcell\"" reply, in
// reply order; a measurement gets its "<metric>_level" from level. Stops at the first entry
// that cannot be created.
void append_serving_cells(std::string_view reply, const level_fn& level, json_t* array);

// Appends one "neighbourcell" entry per ": \"neighbourcell" match of an
// "AT+QENG=\"neighbourcell\"" reply ("+QENG: \"neighbourcell intra\",\"LTE\",<earfcn>,<pci>,...").
void append_neighbour_cells(std::string_view reply, json_t* array);

// The model text of an "ATI" reply: what follows "Revision:" up to the next LF, at most 63
// characters; nullopt without "Revision:".
std::optional<std::string> parse_ati_revision(std::string_view reply);

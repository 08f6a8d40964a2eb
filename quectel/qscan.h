#pragma once
// Pure parsers of the Quectel network scan ("AT+QSCAN=3,1"). No I/O: the strength rating
// comes in as a function, so they run over captured replies alone.
#include <jansson.h>

#include <functional>
#include <string_view>

// get_signal_strength's shape: technology, then the measurement texts m1..m4.
using tower_strength_fn =
    std::function<int(std::string_view type, std::string_view m1, std::string_view m2,
                      std::string_view m3, std::string_view m4)>;

// One scan line from its field 0 on (past "+QSCAN: "):
//   "NR5G",<mcc>,<mnc>,<arfcn>,<pci>,<rsrp>,<rsrq>,<srxlev>,<scs>,<cellid>,<tac>,<bw>,<band>
//   "LTE",<mcc>,<mnc>,<earfcn>,<pci>,<rsrp>,<rsrq>,<srxlev>,<squal>,<cellid>,<tac>
// Sets the tower keys of the fields read, in field order, then "strength" (0 unless rsrp and
// rsrq are both non-empty and measured); an rsrp or rsrq of "-" (not measured) sets no key.
// Another technology sets "network_type" only. The line ends at its
// first CR or LF, or at its end: the last field counts either way. -1, nothing set, when field
// 0 cannot be read.
int qscan_tower_handle(std::string_view line, json_t* tower, const tower_strength_fn& strength);

// Appends one tower object per "+QSCAN:" line of a reply, in reply order; a line whose
// technology cannot be read gives an empty object.
void append_qscan_towers(std::string_view reply, json_t* towers, const tower_strength_fn& strength);

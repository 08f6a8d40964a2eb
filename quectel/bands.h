#pragma once
// Radio tables of the Quectel driver: bandwidth names, NR subcarrier spacing, supported bands.
#include <cstdint>
#include <string_view>

#include <jansson.h>

// Name of an LTE bandwidth code ('0' "1.4M" ... '5' "20M"); "-" for any other character.
const char* lte_bandwidth_name(char code);

// Name of an NR bandwidth code ("0" "5M" ... "14" "400M"); "-" when the field starts with no
// digit. A second digit 0-4 picks "80M"..."400M" whatever the first character; any other
// second character leaves the first digit alone, so "15"-"19" name the first digit's entry.
const char* nr_bandwidth_name(std::string_view field);

// Subcarrier spacing in kHz by the NR code 0-3.
extern const uint8_t nr_subcarrier_spacing[4];
// The spacing of a scan field: its first character as code 0-3, else 0.
int nr_scs_khz(std::string_view field);

// One technology of the band table: its bands in order, ended by -1.
struct band_record {
  const char* name;
  int bands[32];
};
// "LTE", "NR-SA", "NR-NSA", then a record with a null name.
extern const band_record band_table[4];

// Appends to array the bands of every record whose name is a prefix of technology, in table
// order.
void get_band_list(std::string_view technology, json_t* array);

/*
 * Turns bandwidth and subcarrier codes into names and kHz values, and lists a technology's bands
 * as JSON integers. The code lookups rely on digit giving an unsigned value, so one upper bound
 * rejects characters on both sides of the digits, and on char_at reading NUL past the end, so
 * short fields need no length check.
 */
#include "quectel/bands.h"

namespace {

const char* const kLteBandwidth[] = {"1.4M", "3M", "5M", "10M", "15M", "20M"};
const char* const kNrBandwidth[] = {"5M",  "10M", "15M", "20M", "25M",  "30M",  "40M",  "50M",
                                    "60M", "70M", "80M", "90M", "100M", "200M", "400M"};

// Digit value as the modules' codes are read: anything below '0' wraps to a large value.
unsigned digit(char c) { return static_cast<unsigned char>(c - '0'); }

char char_at(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

}  // namespace

const char* lte_bandwidth_name(char code) {
  unsigned d = digit(code);
  return d < 6 ? kLteBandwidth[d] : "-";
}

const char* nr_bandwidth_name(std::string_view field) {
  unsigned second = digit(char_at(field, 1));
  // "12" takes entry 12, "100M"; for "1" the missing second character reads as NUL, fails this
  // test and leaves entry 1, "10M".
  if (second < 5) return kNrBandwidth[10 + second];
  unsigned first = digit(char_at(field, 0));
  return first < 10 ? kNrBandwidth[first] : "-";
}

const uint8_t nr_subcarrier_spacing[4] = {15, 30, 60, 120};

int nr_scs_khz(std::string_view field) {
  unsigned code = digit(char_at(field, 0));
  return code < 4 ? nr_subcarrier_spacing[code] : 0;
}

// The LTE row fills all 32 places including its -1, so one more band needs a larger array in
// band_record.
const band_record band_table[4] = {
    {"LTE", {1,  2,  3,  4,  5,  7,  8,  12, 13, 14, 17, 18, 19, 20, 25, 26,
             28, 29, 30, 32, 34, 38, 39, 40, 41, 42, 43, 46, 48, 66, 71, -1}},
    {"NR-SA", {1,  2,  3,  5,  7,  8,  12, 13, 14, 18, 20, 25, 26, 28,
               29, 30, 38, 40, 41, 48, 66, 70, 71, 75, 76, 77, 78, 79, -1}},
    {"NR-NSA", {1,  2,  3,  5,  7,  8,  12, 13, 14, 18, 20, 25, 26, 28,
                29, 30, 38, 40, 41, 48, 66, 70, 71, 75, 76, 77, 78, 79, -1}},
    {nullptr, {-1}},
};

void get_band_list(std::string_view technology, json_t* array) {
  for (const band_record* rec = band_table; rec->name; ++rec) {
    if (technology.substr(0, std::string_view(rec->name).size()) != rec->name) continue;
    for (const int* band = rec->bands; *band != -1; ++band)
      json_array_append_new(array, json_integer(*band));
  }
}

// The UCI reader and writer: a file the store reads must be written so that it reads back as
// the same sections, and writing that again gives the same bytes. uci itself writes a section
// type unquoted, so a type holding a quote, a backslash, '#' or ';' does not read back; such
// trees are only written, not compared.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/uci_tree.h"

namespace {

bool type_reads_back(const std::string& type) {
  return type.find_first_of("'\"\\#;") == std::string::npos;
}

bool same_sections(const tuci::Package& a, const tuci::Package& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const tuci::Section& x = a.sections[i];
    const tuci::Section& y = b.sections[i];
    if (x.name != y.name || x.type != y.type || x.anonymous != y.anonymous ||
        x.options.size() != y.options.size())
      return false;
    for (size_t j = 0; j < x.options.size(); ++j) {
      const tuci::Option& o = x.options[j];
      const tuci::Option& p = y.options[j];
      if (o.name != p.name || o.values != p.values || o.is_list != p.is_list) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  std::optional<tuci::Package> read = tuci::parse_package(in.rest());
  if (!read) return 0;
  std::string written = tuci::format_package(*read);
  for (const tuci::Section& section : read->sections)
    if (!type_reads_back(section.type)) return 0;
  std::optional<tuci::Package> again = tuci::parse_package(written);
  if (!again || !same_sections(*read, *again)) std::abort();
  if (tuci::format_package(*again) != written) std::abort();
  return 0;
}

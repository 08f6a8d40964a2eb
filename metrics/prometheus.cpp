/*
 * Builds a scrape page in memory. A family is declared first, each sample is then rendered into a
 * finished line and stored with its family, and text() joins the families in the order of
 * declaration. Both sample overloads only turn their number into text and leave labels and storage
 * to add. A sample that comes before its family's declaration is lost, so the order of calls
 * matters.
 */
#include "metrics/prometheus.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const char* type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
  }
  return "untyped";
}

std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so a backslash written here is not escaped a second time. Quotes need
  // escaping only in label values, which stand between quotes.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view text) { return escaped(text, false); }

std::string format_metric_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // The shortest of %.15g .. %.17g that reads back as the same double.
  for (int precision = 15; precision <= 17; ++precision) {
    // 0.1 stops at 15 digits with "0.1"; 0.1 + 0.2 needs all 17 and gives "0.30000000000000004".
    // Seventeen digits always identify a double, and the longest such text, 24 characters, fits
    // the buffer.
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// The pointer holds only until the next family(), whose push_back may move the elements.
MetricsText::Family* MetricsText::find(std::string_view name) {
  for (Family& family : families_)
    if (family.name == name) return &family;
  return nullptr;
}

void MetricsText::family(std::string_view name, MetricType type, std::string_view help) {
  if (!find(name)) families_.push_back({std::string(name), type, std::string(help), {}});
}

void MetricsText::add(std::string_view name, const MetricLabels& labels, const std::string& value) {
  Family* family = find(name);
  if (!family) return;
  // Two labels give name{a="1",b="x"} 5; without labels the braces are left out.
  std::string line(name);
  if (!labels.empty()) {
    line += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) line += ',';
      line.append(labels[i].first).append("=\"").append(escape_label_value(labels[i].second));
      line += '"';
    }
    line += '}';
  }
  line.append(" ").append(value);
  family->samples.push_back(std::move(line));
}

void MetricsText::sample(std::string_view name, const MetricLabels& labels, int64_t value) {
  // snprintf, not std::to_string: the same digits without its inlined conversion.
  char text[24];
  // The longest value, -9223372036854775808, takes 20 characters and the terminator.
  std::snprintf(text, sizeof text, "%" PRId64, value);
  add(name, labels, text);
}

void MetricsText::sample(std::string_view name, const MetricLabels& labels, double value) {
  add(name, labels, format_metric_value(value));
}

std::string MetricsText::text() const {
  std::string out;
  for (const Family& family : families_) {
    if (family.samples.empty()) continue;
    out.append("# HELP ").append(family.name).append(" ").append(escape_help(family.help));
    out.append("\n# TYPE ").append(family.name).append(" ").append(type_name(family.type));
    out += '\n';
    for (const std::string& line : family.samples) out.append(line).append("\n");
  }
  return out;
}

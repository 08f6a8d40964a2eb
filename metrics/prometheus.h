#pragma once
// The Prometheus text exposition format. Families keep the order in which they were declared and
// their samples stay together under one HELP and one TYPE line, whatever order the samples come
// in, so a scraper never sees a family twice.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class MetricType { Counter, Gauge };

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricsText {
 public:
  // Declares a family; declaring it again changes nothing.
  void family(std::string_view name, MetricType type, std::string_view help);
  // One sample of a declared family (samples of an undeclared one are dropped).
  void sample(std::string_view name, const MetricLabels& labels, int64_t value);
  void sample(std::string_view name, const MetricLabels& labels, double value);
  // Families with at least one sample, in the exposition format.
  std::string text() const;

 private:
  struct Family {
    std::string name;
    MetricType type;
    std::string help;
    std::vector<std::string> samples;  // whole lines
  };
  Family* find(std::string_view name);
  void add(std::string_view name, const MetricLabels& labels, const std::string& value);
  std::vector<Family> families_;
};

// A label value with \, " and newline escaped.
std::string escape_label_value(std::string_view value);
// A HELP text with \ and newline escaped.
std::string escape_help(std::string_view text);
// A sample value: shortest round-trip decimal, NaN, +Inf or -Inf.
std::string format_metric_value(double value);

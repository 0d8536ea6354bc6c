#include "lumora/module/telemetry/HistogramFamily.h"

#include <charconv>
#include <cmath>

namespace lumora::telemetry {

namespace {

/// The exposition format's float spelling: shortest round-trip digits, switching to an
/// exponent only for very small or large magnitudes (0.0001, 1, 100000, 1e+06), and its own
/// words for the non-finite values.
void appendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general);
    out.append(buffer, result.ptr);
  }
}

void appendInteger(std::string& out, uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

/// HELP text escapes backslash and newline; label values also escape the double quote.
void appendEscaped(std::string& out, const std::string& text, bool escape_quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

HistogramFamily::HistogramFamily(std::string name, std::string help, std::string label_name,
                                 std::string label_value, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_name_(std::move(label_name)),
      label_value_(std::move(label_value)),
      histogram_(std::move(bounds)) {}

void HistogramFamily::appendText(std::string& out) const {
  Histogram::Snapshot snapshot = histogram_.snapshot();

  std::string label = label_name_ + "=\"";
  appendEscaped(label, label_value_, /*escape_quote=*/true);
  label += '"';

  out += "# HELP " + name_ + ' ';
  appendEscaped(out, help_, /*escape_quote=*/false);
  out += "\n# TYPE " + name_ + " histogram\n";

  const std::vector<double>& bounds = histogram_.bounds();
  for (size_t i = 0; i <= bounds.size(); ++i) {
    out += name_ + "_bucket{" + label + ",le=\"";
    if (i < bounds.size()) {
      appendDouble(out, bounds[i]);
    } else {
      out += "+Inf";
    }
    out += "\"} ";
    appendInteger(out, snapshot.cumulative_counts[i]);
    out += '\n';
  }
  out += name_ + "_sum{" + label + "} ";
  appendDouble(out, snapshot.sum);
  out += '\n' + name_ + "_count{" + label + "} ";
  appendInteger(out, snapshot.count);
  out += '\n';
}

}  // namespace lumora::telemetry

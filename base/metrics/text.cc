// The text exposition format, version 0.0.4.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/metrics/metrics.h"

namespace unicorv::base::metrics {
namespace {

// HELP text escapes backslash and line feed; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

void AppendLabels(std::string& out, const LabelPairs& labels, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view n, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += n;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  };
  for (const auto& [n, v] : labels) one(n, v);
  if (!extra_name.empty()) one(extra_name, extra_value);
  out += '}';
}

void AppendLine(std::string& out, std::string_view name, std::string_view suffix, const LabelPairs& labels,
                double value, std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    if (v == 0) return "0";  // also -0
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // Shortest digits that read back the same; an exponent only for very
  // small or very large magnitudes.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 21) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void WriteText(const std::vector<Family>& families, std::string& out) {
  for (const Family& f : families) {
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out += ' ';
      AppendEscaped(out, f.help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Sample& s : f.samples) {
      switch (f.type) {
        case Type::kCounter:
        case Type::kGauge:
        case Type::kUntyped:
          AppendLine(out, f.name, "", s.labels, s.value);
          break;
        case Type::kSummary:
          for (const Quantile& q : s.quantiles) {
            AppendLine(out, f.name, "", s.labels, q.value, "quantile", FormatValue(q.quantile));
          }
          AppendLine(out, f.name, "_sum", s.labels, s.sum);
          AppendLine(out, f.name, "_count", s.labels, static_cast<double>(s.count));
          break;
        case Type::kHistogram:
          for (const Bucket& b : s.buckets) {
            AppendLine(out, f.name, "_bucket", s.labels, static_cast<double>(b.cumulative_count), "le",
                       FormatValue(b.upper_bound));
          }
          AppendLine(out, f.name, "_bucket", s.labels, static_cast<double>(s.count), "le", "+Inf");
          AppendLine(out, f.name, "_sum", s.labels, s.sum);
          AppendLine(out, f.name, "_count", s.labels, static_cast<double>(s.count));
          break;
      }
    }
  }
}

}  // namespace unicorv::base::metrics

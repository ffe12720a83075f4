// The text exposition format, version 0.0.4.
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/metrics/metrics.h"

namespace unicorv::base::metrics {
namespace {

// Writes the text form of v into buf (at least 64 bytes); answers its length.
size_t FormatValueTo(double v, char* buf) {
  // The longest text stays far below 64 bytes: 17 significant digits with sign, point and
  // exponent, or with the leading zeros of 0.0001, need about 24.
  char* const end = buf + 64;
  auto put = [&](std::string_view s) {
    std::memcpy(buf, s.data(), s.size());
    return s.size();
  };
  if (std::isnan(v)) return put("NaN");
  if (std::isinf(v)) return put(v > 0 ? "+Inf" : "-Inf");
  // Whole numbers below 1e21 are written without an exponent, so a count of 1500000 reads
  // "1500000" and not "1.5e+06".
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    if (v == 0) return put("0");  // also -0
    // int64_t ends near 9.22e18, so the cast is defined only below this bound; whole values from
    // there up to 1e21 take the floating-point form on the next line.
    if (std::fabs(v) < 9e18) return std::to_chars(buf, end, static_cast<int64_t>(v)).ptr - buf;
    return std::to_chars(buf, end, v, std::chars_format::fixed).ptr - buf;
  }
  // Shortest digits that read back the same; an exponent only for very
  // small or very large magnitudes.
  char* p = std::to_chars(buf, end, v, std::chars_format::scientific).ptr;
  // sci views buf itself, so the exponent has to be read before the fixed form overwrites it.
  std::string_view sci(buf, p - buf);
  const char* e = buf + sci.find('e') + 1;
  if (*e == '+') ++e;  // from_chars takes no plus sign
  int exp = 0;
  std::from_chars(e, p, exp);
  // buf still holds the scientific text, so its length is the whole answer: 0.000025 stays
  // "2.5e-05". With exponent -4, 0.00025 goes on to the fixed form instead. The upper bound is met
  // by whole values of 1e21 and more, which skipped the branch above.
  if (exp < -4 || exp >= 21) return sci.size();
  return std::to_chars(buf, end, v, std::chars_format::fixed).ptr - buf;
}

// HELP text escapes backslash and line feed; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  // Going byte by byte keeps UTF-8 intact, since no byte of a multibyte character equals one of
  // these ASCII characters.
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

// An empty extra_name means there is no extra pair, and with no labels either, even the braces are
// left out. The extra pair comes last: a label code="200" with le 0.5 gives {code="200",le="0.5"}.
// Names are written as they are; only values are escaped.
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

// Appends one sample line without a timestamp, such as rpc_seconds_bucket{le="0.5"} 3, where
// "_bucket" is the suffix and le the extra pair.
void AppendLine(std::string& out, std::string_view name, std::string_view suffix, const LabelPairs& labels,
                double value, std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  char buf[64];
  out.append(buf, FormatValueTo(value, buf));
  out += '\n';
}

}  // namespace

std::string FormatValue(double v) {
  char buf[64];
  return std::string(buf, FormatValueTo(v, buf));
}

// Appends to out without clearing it, keeping the order of families and samples. A family without
// samples still gets its TYPE line, and a name listed twice gets two, so the caller has to merge
// families beforehand.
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
      // The family's type decides which fields of a sample are read; the others are ignored.
      switch (f.type) {
        case Type::kCounter:
        case Type::kGauge:
        case Type::kUntyped:
          AppendLine(out, f.name, "", s.labels, s.value);
          break;
        case Type::kSummary:
          for (const Quantile& q : s.quantiles) {
            char qb[64];
            AppendLine(out, f.name, "", s.labels, q.value, "quantile",
                       std::string_view(qb, FormatValueTo(q.quantile, qb)));
          }
          AppendLine(out, f.name, "_sum", s.labels, s.sum);
          AppendLine(out, f.name, "_count", s.labels, static_cast<double>(s.count));
          break;
        case Type::kHistogram:
          // Counts are written as given, not summed here, so each bucket must already include the
          // ones below it.
          for (const Bucket& b : s.buckets) {
            char le[64];
            AppendLine(out, f.name, "_bucket", s.labels, static_cast<double>(b.cumulative_count), "le",
                       std::string_view(le, FormatValueTo(b.upper_bound, le)));
          }
          // The closing bucket takes the sample's count, so it agrees with the _count line.
          // s.buckets should hold finite bounds only: an infinite one would write this line a
          // second time.
          AppendLine(out, f.name, "_bucket", s.labels, static_cast<double>(s.count), "le", "+Inf");
          AppendLine(out, f.name, "_sum", s.labels, s.sum);
          AppendLine(out, f.name, "_count", s.labels, static_cast<double>(s.count));
          break;
      }
    }
  }
}

}  // namespace unicorv::base::metrics

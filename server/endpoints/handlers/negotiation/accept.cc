/*
 * Turns an Accept header into clauses in the order in which negotiation tries them. The header is
 * split at commas and each piece at semicolons; the first part gives the media range, and the rest
 * give the quality or a named parameter. The clauses are sorted once at the end.
 */
#include "server/endpoints/handlers/negotiation/accept.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings/text.h"

namespace unicorv::server::endpoints::handlers::negotiation {

namespace {
// Gives 0 unless the whole text is a finite number: +0.5 reads as 0.5, while +-1 keeps its plus
// sign and so fails.
double ParseQuality(std::string_view v) {
  // A sign is part of a decimal number; the number reader takes only "-".
  if (v.size() > 1 && v[0] == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // "nan" and "inf" read as numbers but are none: they would also leave the
  // clauses without an order.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(q)) return 0;
  return q;
}
}  // namespace

std::vector<AcceptClause> ParseAccept(std::string_view header) {
  namespace s = base::strings;
  std::vector<AcceptClause> out;
  for (std::string_view piece : s::Split(header, ',')) {
    std::vector<std::string_view> subs = s::Split(s::TrimSpace(piece), ';');
    if (subs.empty()) continue;
    std::vector<std::string_view> range = s::Split(s::TrimSpace(subs[0]), '/');
    AcceptClause c;
    if (range.size() == 1 && range[0] == "*") {
      c.Type = "*";
      c.SubType = "*";
    } else if (range.size() == 2) {
      c.Type = std::string(s::TrimSpace(range[0]));
      c.SubType = std::string(s::TrimSpace(range[1]));
    } else {
      continue;
    }
    for (size_t i = 1; i < subs.size(); ++i) {
      size_t eq = subs[i].find('=');
      // A parameter without "=" is ignored; its clause stays.
      if (eq == std::string_view::npos) continue;
      std::string name(s::TrimSpace(subs[i].substr(0, eq)));
      std::string_view value = subs[i].substr(eq + 1);
      if (name == "q") {
        c.Q = ParseQuality(value);
      } else {
        c.Params[name] = std::string(s::TrimSpace(value));
      }
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const AcceptClause& a, const AcceptClause& b) {
    if (a.Q != b.Q) return a.Q > b.Q;
    if ((a.Type == "*") != (b.Type == "*")) return b.Type == "*";
    if ((a.SubType == "*") != (b.SubType == "*")) return b.SubType == "*";
    return false;
  });
  return out;
}

}  // namespace unicorv::server::endpoints::handlers::negotiation

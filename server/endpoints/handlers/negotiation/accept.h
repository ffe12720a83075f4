// The Accept header read into clauses, best first: quality, then concrete
// types before "*", then concrete subtypes before "*", then header order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::server::endpoints::handlers::negotiation {

struct AcceptClause {
  std::string Type;
  std::string SubType;
  double Q = 1;
  std::map<std::string, std::string> Params;  // a repeated name keeps its last value
};

// Malformed clauses (a media range that is not "*" or "type/subtype") are
// dropped; a "q" that is not a number counts as 0.
std::vector<AcceptClause> ParseAccept(std::string_view header);

}  // namespace unicorv::server::endpoints::handlers::negotiation

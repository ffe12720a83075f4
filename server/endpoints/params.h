// The query parameters a route documents, read off the option record its
// handler decodes the query into: one per plain top-level field with a JSON
// name (records, leaves and optional records are left out).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "machinery/reflect/type.h"

namespace unicorv::server::endpoints {

struct QueryParameter {
  std::string name;
  std::string description;  // from `docs` by JSON name, else empty
  std::string data_type;    // "boolean", "integer", "number", "string" or the type's name
};

// Nothing for a type that is not a record.
std::vector<QueryParameter> ObjectParams(const machinery::reflect::TypeInfo* t,
                                         const std::map<std::string, std::string>& docs = {});

}  // namespace unicorv::server::endpoints

/*
 * Maps declared type names to OpenAPI types and formats through a fixed table, and escapes JSON
 * pointer tokens; the two functions share no state.
 */
#include "machinery/openapi/openapi.h"

#include <array>

namespace unicorv::machinery::openapi {
namespace {

struct Row {
  std::string_view key;
  TypeFormat value;
};

// Keep the size equal to the number of rows: too small does not compile, too large adds rows with
// empty keys.
constexpr std::array<Row, 21> kTable = {{
    {"uint", {"integer", "int32"}},
    {"uint8", {"integer", "byte"}},
    {"uint16", {"integer", "int32"}},
    {"uint32", {"integer", "int64"}},
    {"uint64", {"integer", "int64"}},
    {"int", {"integer", "int32"}},
    {"int8", {"integer", "byte"}},
    {"int16", {"integer", "int32"}},
    {"int32", {"integer", "int32"}},
    {"int64", {"integer", "int64"}},
    {"byte", {"integer", "byte"}},
    {"float64", {"number", "double"}},
    {"float32", {"number", "float"}},
    {"bool", {"boolean", ""}},
    {"time.Time", {"string", "date-time"}},
    {"string", {"string", ""}},
    {"integer", {"integer", ""}},
    {"number", {"number", ""}},
    {"boolean", {"boolean", ""}},
    {"[]byte", {"string", "byte"}},
    {"interface{}", {"object", ""}},
}};

}  // namespace

TypeFormat GetOpenAPITypeFormat(std::string_view type_name) {
  for (const Row& r : kTable) {
    // The match is exact and case-sensitive; the returned views point at string literals, so they
    // stay valid.
    if (r.key == type_name) return r.value;
  }
  return {};
}

std::string EscapeJsonPointer(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  // One pass never escapes its own output: "a/b" gives "a~1b", not "a~01b".
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace unicorv::machinery::openapi

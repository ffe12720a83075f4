// YAML input: the first document of a YAML text turned into a Value (and
// from there into JSON), so that every typed reading goes through the JSON
// decoder. Plain scalars are resolved the YAML 1.1 way (null and ~, booleans
// including yes/no/on/off, integers with 0x/0o/0b/0 prefixes and
// underscores, floats); quoted scalars and timestamps stay texts; non-text
// map keys become their text; "<<" merge keys are applied.
//
// Bad input is bounded: the input size, the nesting depth (checked on the
// raw text before parsing, so the parser itself cannot run out of stack),
// and what the conversion produces. The parser's node tree shares an
// anchored node among its aliases, so a small text may stand for an
// enormous document; the converter charges every node it is about to build
// (its JSON size) against a budget of a small multiple of the input, never
// more than max_bytes, and stops before building past it.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/reflect/value.h"

namespace unicorv::machinery::reflect {

struct YamlLimits {
  size_t max_bytes = 32u << 20;    // the input, and the JSON it may expand to
  size_t max_depth = 500;          // nesting of collections
  size_t max_nodes = 4u << 20;     // values produced, aliases expanded
  // The JSON size the document may expand to through aliases and merge
  // keys: this multiple of the input, but at least min_expansion_bytes.
  size_t expansion_factor = 4;
  size_t min_expansion_bytes = 64u << 10;
};

// The JSON size a YAML input of `input_bytes` may expand to under `limits`.
size_t YamlExpansionBudget(size_t input_bytes, const YamlLimits& limits);

base::Status YamlToValue(std::string_view yaml, Value* out, const YamlLimits& limits = {});
// The JSON text of the first document ("null" for an empty one).
base::Status YamlToJson(std::string_view yaml, std::string* json, const YamlLimits& limits = {});

// Whether `s`, written as a plain (unquoted) scalar, reads back as the text
// `s` rather than as null, a boolean or a number. Writers quote only the
// texts for which it does not.
bool PlainScalarIsText(std::string_view s);

}  // namespace unicorv::machinery::reflect

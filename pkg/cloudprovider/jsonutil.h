// JSON helpers the providers share (rapidjson documents).
#pragma once

#include <rapidjson/document.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider {

// The string member `key` of an object, "" when absent or not a string.
std::string JsonStr(const rapidjson::Value& v, const char* key);
// Of the object `v`, each member named in `keys` that is present, not null
// and not a string fails, as "<what>: <key> is not text": a record read
// field by field with JsonStr would take it for an empty one.
base::Status CheckTextMembers(const rapidjson::Value& v, std::initializer_list<const char*> keys,
                              std::string_view what);
// The compact text of a value.
std::string JsonText(const rapidjson::Value& v);
// `s` as a JSON string literal, quoted and escaped.
std::string JsonQuote(std::string_view s);
// The document of `text`; null when it does not parse.
rapidjson::Document ParseJson(std::string_view text);

}  // namespace unicorv::pkg::cloudprovider

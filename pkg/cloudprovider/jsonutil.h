// JSON helpers the providers share (rapidjson documents).
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

namespace unicorv::pkg::cloudprovider {

// The string member `key` of an object, "" when absent or not a string.
std::string JsonStr(const rapidjson::Value& v, const char* key);
// The compact text of a value.
std::string JsonText(const rapidjson::Value& v);
// `s` as a JSON string literal, quoted and escaped.
std::string JsonQuote(std::string_view s);
// The document of `text`; null when it does not parse.
rapidjson::Document ParseJson(std::string_view text);

}  // namespace unicorv::pkg::cloudprovider

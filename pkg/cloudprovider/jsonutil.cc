/*
 * Reads members out of rapidjson values, parses text into documents and writes values or plain
 * strings back as JSON text; the functions share no state.
 */
#include "pkg/cloudprovider/jsonutil.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace unicorv::pkg::cloudprovider {

std::string JsonStr(const rapidjson::Value& v, const char* key) {
  // The type test comes first because rapidjson's FindMember may only be called on an object.
  if (!v.IsObject()) return "";
  auto it = v.FindMember(key);
  return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

base::Status CheckTextMembers(const rapidjson::Value& v, std::initializer_list<const char*> keys,
                              std::string_view what) {
  for (const char* k : keys) {
    auto m = v.FindMember(k);
    // Absent and null members pass; a number such as 5 fails, and the first offender in the order
    // of `keys` is the one named.
    if (m != v.MemberEnd() && !m->value.IsNull() && !m->value.IsString()) {
      return base::InvalidArgument(fmt::format("{}: {} is not text", what, k));
    }
  }
  return base::OkStatus();
}

std::string JsonText(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

std::string JsonQuote(std::string_view s) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return buf.GetString();
}

rapidjson::Document ParseJson(std::string_view text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  // The text `null` parses to the same value as a failed parse.
  if (d.HasParseError()) d.SetNull();
  return d;
}

}  // namespace unicorv::pkg::cloudprovider

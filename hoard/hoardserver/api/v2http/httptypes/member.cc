/*
 * Converts the members API's types to and from JSON with RapidJSON. Create and update requests
 * share one reader, which turns the "peerURLs" texts into parsed URLs, and single members and
 * collections share one writer, so a member looks the same in both. HTTPError fills a whole
 * response with its status and a JSON message.
 */
#include "hoard/hoardserver/api/v2http/httptypes/member.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <utility>

namespace unicorv::hoard::hoardserver::api::v2http::httptypes {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passing the length keeps text with embedded zero bytes whole.
void String(Writer& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// An empty list is written as [], not null.
void StringList(Writer& w, const std::vector<std::string>& list) {
  w.StartArray();
  for (const auto& s : list) String(w, s);
  w.EndArray();
}

void WriteMember(Writer& w, const Member& m) {
  w.StartObject();
  w.Key("id");
  String(w, m.ID);
  w.Key("name");
  String(w, m.Name);
  w.Key("peerURLs");
  StringList(w, m.PeerURLs);
  w.Key("clientURLs");
  StringList(w, m.ClientURLs);
  w.EndObject();
}

base::Result<types::URLs> ReadPeerURLs(std::string_view json) {
  rapidjson::Document doc;
  // The iterative parser keeps deeply nested input from using up the call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    return base::InvalidArgument(fmt::format("invalid JSON at offset {}: {}", doc.GetErrorOffset(),
                                             rapidjson::GetParseError_En(doc.GetParseError())));
  }
  if (!doc.IsObject()) return base::InvalidArgument("member request is not a JSON object");
  std::vector<std::string> texts;
  auto it = std::as_const(doc).FindMember("peerURLs");
  // A missing or null "peerURLs" is not an error here: `texts` stays empty and NewURLs decides the
  // result.
  if (it != std::as_const(doc).MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsArray()) return base::InvalidArgument("\"peerURLs\" is not a list of strings");
    for (const auto& v : it->value.GetArray()) {
      if (!v.IsString()) return base::InvalidArgument("\"peerURLs\" is not a list of strings");
      texts.emplace_back(v.GetString(), v.GetStringLength());
    }
  }
  return types::NewURLs(texts);
}

}  // namespace

std::string MemberToJson(const Member& m) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteMember(w, m);
  return std::string(buf.GetString(), buf.GetSize());
}

base::Status MemberCreateRequest::UnmarshalJSON(std::string_view json) {
  // A failed read returns its status from here.
  UNICORV_ASSIGN_OR_RETURN(PeerURLs, ReadPeerURLs(json));
  return base::OkStatus();
}

base::Status MemberUpdateRequest::UnmarshalJSON(std::string_view json) {
  UNICORV_ASSIGN_OR_RETURN(PeerURLs, ReadPeerURLs(json));
  return base::OkStatus();
}

std::string MemberCollection::MarshalJSON() const {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("members");
  w.StartArray();
  for (const auto& m : Members) WriteMember(w, m);
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

void HTTPError::WriteTo(HttpResponse& res) const {
  res.set(boost::beast::http::field::content_type, "application/json");
  res.result(static_cast<unsigned>(Code));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("message");
  String(w, Message);
  w.EndObject();
  res.body().assign(buf.GetString(), buf.GetSize());
  // Comes last because it computes Content-Length from the finished body. Other headers already on
  // `res` are kept.
  res.prepare_payload();
}

}  // namespace unicorv::hoard::hoardserver::api::v2http::httptypes

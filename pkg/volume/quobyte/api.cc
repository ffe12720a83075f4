/*
 * Sends JSON-RPC requests to a comma-separated list of servers and turns the answers into a UUID
 * or a status. Both public operations build their parameters with Object, pass them to Call, and
 * read the UUID out of the returned JSON text with VolumeUuid. Call walks the server list from the
 * start each time, so the two calls of a deletion may be answered by different servers.
 */
#include "pkg/volume/quobyte/api.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

#include "base/http/deadline.h"
#include "base/strings/quote.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::volume::quobyte {

namespace {

namespace bh = base::http::bh;

// Writes the members in the order given, every value as a JSON string: {{"volume_uuid", "u1"}}
// becomes {"volume_uuid":"u1"}. The writer escapes the values, which matters because Call splices
// this text into the request body unchanged.
std::string Object(std::initializer_list<std::pair<const char*, std::string>> members) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.String(v.c_str(), v.size());
  }
  w.EndObject();
  return sb.GetString();
}

// The "volume_uuid" of a call's result (absent or null: none). A result of
// another shape than an object, or a UUID of another type than text, fails
// the call: read as none, a volume that is there would pass for gone.
base::Result<std::optional<std::string>> VolumeUuid(const std::string& method, const std::string& result) {
  rapidjson::Document doc;
  doc.Parse(result.data(), result.size());
  if (doc.HasParseError() || doc.IsNull()) return std::optional<std::string>();
  if (!doc.IsObject()) return base::DataLoss(fmt::format("quobyte: {}: the result is not an object", method));
  auto it = doc.FindMember("volume_uuid");
  if (it == doc.MemberEnd() || it->value.IsNull()) return std::optional<std::string>();
  if (!it->value.IsString()) return base::DataLoss(fmt::format("quobyte: {}: \"volume_uuid\" is not text", method));
  return std::optional<std::string>(std::string(it->value.GetString(), it->value.GetStringLength()));
}

}  // namespace

QuobyteClient::QuobyteClient(const std::string& api_servers, std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  for (size_t b = 0;;) {
    size_t c = api_servers.find(',', b);
    // On the last entry c is npos and the count is huge, but substr stops at the end of the text.
    // "a,,b" yields "a", an empty piece that is skipped, and "b".
    std::string u = api_servers.substr(b, c - b);
    if (!u.empty()) urls_.push_back(u);
    if (c == std::string::npos) break;
    b = c + 1;
  }
}

// Only a failed exchange moves on to the next URL. Once a server has answered, its answer decides
// the call, even if it is an HTTP error, malformed JSON or a JSON-RPC error.
base::Result<std::string> QuobyteClient::Call(const std::string& method, const std::string& params_json) {
  std::string body = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params_json + R"(,"id":"0"})";
  // Returned as it stands when the URL list is empty; otherwise each failed exchange overwrites
  // it, so the caller sees the last server's failure.
  base::Status last = base::InvalidArgument("quobyte: no API server");
  for (const auto& url : urls_) {
    // Built anew for each URL, because DoWithin is handed the request by move.
    base::http::Request req{bh::verb::post, "/", 11};
    req.set(bh::field::content_type, "application/json");
    req.set(bh::field::authorization, "Basic " + machinery::reflect::Base64Encode(user_ + ":" + password_));
    req.body() = body;
    auto res = base::http::DoWithin(http_, url, std::move(req), request_timeout, {},
                                    clock ? *clock : base::clock::RealClock::Get());
    if (!res.ok()) {
      last = res.status();
      continue;
    }
    if (res->result_int() != 200) {
      return base::Unavailable(fmt::format("quobyte: {} answered {} {}", method, res->result_int(), res->body()));
    }
    rapidjson::Document doc;
    doc.Parse(res->body().data(), res->body().size());
    if (doc.HasParseError() || !doc.IsObject()) return base::DataLoss(fmt::format("quobyte: {}: the answer is not JSON", method));
    // Any error but null is a failure, also one not written as an object:
    // the call must not pass for done because its error has an odd shape.
    if (auto e = doc.FindMember("error"); e != doc.MemberEnd() && !e->value.IsNull()) {
      std::string msg;
      // An error of "quota" is reported as its JSON text, quotes included. An object without a
      // textual "message" still fails the call, with an empty detail.
      if (!e->value.IsObject()) {
        rapidjson::StringBuffer eb;
        rapidjson::Writer<rapidjson::StringBuffer> ew(eb);
        e->value.Accept(ew);
        msg = eb.GetString();
      } else if (e->value.HasMember("message") && e->value["message"].IsString()) {
        msg = e->value["message"].GetString();
      }
      return base::Unavailable(fmt::format("quobyte: {} failed: {}", method, msg));
    }
    // The member must exist but may be null: it is then returned as the text null, which
    // VolumeUuid reads as no UUID.
    auto r = doc.FindMember("result");
    if (r == doc.MemberEnd()) return base::DataLoss(fmt::format("quobyte: {}: the answer has no result", method));
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    r->value.Accept(w);
    return std::string(sb.GetString());
  }
  return last;
}

base::Result<std::string> QuobyteClient::CreateVolume(const CreateVolumeRequest& r) {
  auto res = Call("createVolume", Object({{"name", r.name},
                                          {"root_user_id", r.root_user_id},
                                          {"root_group_id", r.root_group_id},
                                          {"configuration_name", r.configuration_name},
                                          {"tenant_id", r.tenant_id}}));
  if (!res.ok()) return res.status();
  UNICORV_ASSIGN_OR_RETURN(auto uuid, VolumeUuid("createVolume", *res));
  // A successful answer without a UUID gives an empty string, not an error.
  return uuid.value_or(std::string());
}

base::Status QuobyteClient::DeleteVolumeByName(const std::string& name, const std::string& tenant) {
  auto res = Call("resolveVolumeName", Object({{"volume_name", name}, {"tenant_domain", tenant}}));
  if (!res.ok()) return res.status();
  UNICORV_ASSIGN_OR_RETURN(auto uuid, VolumeUuid("resolveVolumeName", *res));
  // An empty UUID counts as not found too, so deleteVolume is never sent without one.
  if (!uuid || uuid->empty()) return base::NotFound(fmt::format("quobyte: volume {} not found", base::strings::Quote(name)));
  return Call("deleteVolume", Object({{"volume_uuid", *uuid}})).status();
}

}  // namespace unicorv::pkg::volume::quobyte

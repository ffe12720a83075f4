/*
 * Speaks the Flocker control service's API: each public call sends one request through Do and
 * turns the JSON answer into strings or a DatasetState. The lookups fetch a whole list and search
 * it here, checking records as they go, so a malformed answer becomes DataLoss and a missing entry
 * NotFound. No answer is cached; a caller that needs the current state asks again.
 */
#include "pkg/volume/flocker/control_client.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <initializer_list>

#include "base/http/deadline.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"

namespace unicorv::pkg::volume::flocker {

namespace {

namespace bh = base::http::bh;

constexpr auto kRequestTimeout = std::chrono::minutes(1);

base::http::ClientOptions Options(const ControlSettings& s) {
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.cert_file = s.cert_file;
  tls.key_file = s.key_file;
  tls.trusted_ca_file = s.ca_file;
  o.tls = tls;
  o.dial_timeout = std::chrono::seconds(10);
  o.response_header_timeout = std::chrono::seconds(30);
  return o;
}

// Gives "" for a member that is absent, null or not a string. CheckRecord has refused the last
// case by the time this runs, so "" means that the service gave no text. `v` must be an object.
std::string Text(const rapidjson::Value& v, const char* member) {
  auto it = v.FindMember(member);
  return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// A record is read whole or refused: a member of another type, read as
// empty, would make a dataset look unattached or a node nameless, and the
// volume be moved or created on that.
base::Status CheckRecord(const rapidjson::Value& v, std::initializer_list<const char*> members, const char* what) {
  if (!v.IsObject()) return base::DataLoss(fmt::format("flocker: {}: a record is not an object", what));
  // Absent and null members pass and are later read as empty: {"dataset_id":"d1","primary":null}
  // is accepted with an empty primary, while {"dataset_id":"d1","primary":7} is refused.
  for (const char* m : members) {
    auto it = v.FindMember(m);
    if (it != v.MemberEnd() && !it->value.IsNull() && !it->value.IsString()) {
      return base::DataLoss(fmt::format("flocker: {}: \"{}\" is not text", what, m));
    }
  }
  return base::OkStatus();
}

base::Result<rapidjson::Document> Parse(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError()) return base::DataLoss("flocker: the answer is not JSON");
  return doc;
}

// A list answer; anything else is none the client can search.
base::Result<rapidjson::Document> ParseList(const std::string& body, const char* what) {
  UNICORV_ASSIGN_OR_RETURN(auto doc, Parse(body));
  if (!doc.IsArray()) return base::DataLoss(fmt::format("flocker: {}: the answer is not a list", what));
  return doc;
}

base::Result<DatasetState> StateOf(const rapidjson::Value& v, const char* what) {
  UNICORV_RETURN_IF_ERROR(CheckRecord(v, {"dataset_id", "primary", "path"}, what));
  return DatasetState{Text(v, "dataset_id"), Text(v, "primary"), Text(v, "path")};
}

}  // namespace

ControlClient::ControlClient(const ControlSettings& s, std::string client_ip, base::clock::Clock* clock)
    : base_(fmt::format("https://{}:{}/v1", s.host, s.port)),
      client_ip_(std::move(client_ip)),
      clock_(clock ? *clock : base::clock::RealClock::Get()),
      http_(Options(s)) {}

// Returns the body of a 2xx answer. A request that gets no answer keeps its own status; an answer
// outside 2xx becomes Unavailable, so callers can tell a 404 from a 500 only by the message.
base::Result<std::string> ControlClient::Do(bh::verb verb, const std::string& path, std::string body) {
  base::http::Request req{verb, "/", 11};
  // The body is tested before the next line moves it away.
  if (!body.empty()) req.set(bh::field::content_type, "application/json");
  req.body() = std::move(body);
  auto res = base::http::DoWithin(http_, base_ + path, std::move(req), kRequestTimeout, {}, clock_);
  if (!res.ok()) return res.status();
  // Integer division keeps the class of the status: 201 gives 2 and passes, 404 gives 4 and fails.
  if (res->result_int() / 100 != 2) {
    return base::Unavailable(fmt::format("flocker: {} {}: {} {}", std::string(bh::to_string(verb)), path, res->result_int(), res->body()));
  }
  return res->body();
}

// Returns the UUID of the first live dataset, in the answer's order, whose metadata has this name.
// A malformed record ahead of the match fails the lookup; those after it are not examined. The
// result is empty if the matching record has no dataset_id, so callers test for that.
base::Result<std::string> ControlClient::GetDatasetID(const std::string& name) {
  auto body = Do(bh::verb::get, "/configuration/datasets", "");
  if (!body.ok()) return body.status();
  constexpr char kWhat[] = "datasets";
  auto doc = ParseList(*body, kWhat);
  if (!doc.ok()) return doc.status();
  for (const auto& d : doc->GetArray()) {
    UNICORV_RETURN_IF_ERROR(CheckRecord(d, {"dataset_id"}, kWhat));
    auto del = d.FindMember("deleted");
    if (del != d.MemberEnd() && !del->value.IsNull() && !del->value.IsBool()) {
      return base::DataLoss(fmt::format("flocker: {}: \"deleted\" is not a boolean", kWhat));
    }
    // Only true skips the record: absent, null and false count as live.
    if (del != d.MemberEnd() && del->value.IsTrue()) continue;
    auto md = d.FindMember("metadata");
    if (md == d.MemberEnd() || md->value.IsNull()) continue;
    if (!md->value.IsObject()) return base::DataLoss(fmt::format("flocker: {}: \"metadata\" is not an object", kWhat));
    UNICORV_RETURN_IF_ERROR(CheckRecord(md->value, {"name"}, kWhat));
    if (Text(md->value, "name") == name) return Text(d, "dataset_id");
  }
  return base::NotFound(fmt::format("flocker: no dataset named {}", base::strings::Quote(name)));
}

// Searches the state list, not the configuration list that GetDatasetID reads, so an ID found
// there can still be NotFound here.
base::Result<DatasetState> ControlClient::GetDatasetState(const std::string& id) {
  auto body = Do(bh::verb::get, "/state/datasets", "");
  if (!body.ok()) return body.status();
  constexpr char kWhat[] = "dataset states";
  auto doc = ParseList(*body, kWhat);
  if (!doc.ok()) return doc.status();
  for (const auto& d : doc->GetArray()) {
    UNICORV_ASSIGN_OR_RETURN(auto state, StateOf(d, kWhat));
    if (state.dataset_id == id) return state;
  }
  return base::NotFound(fmt::format("flocker: no state for dataset {}", id));
}

base::Result<std::string> ControlClient::GetPrimaryUUID() {
  auto body = Do(bh::verb::get, "/state/nodes", "");
  if (!body.ok()) return body.status();
  constexpr char kWhat[] = "nodes";
  auto doc = ParseList(*body, kWhat);
  if (!doc.ok()) return doc.status();
  for (const auto& n : doc->GetArray()) {
    UNICORV_RETURN_IF_ERROR(CheckRecord(n, {"host", "uuid"}, kWhat));
    // The address is compared as text, so client_ip_ must be written just as the service lists the
    // node.
    if (Text(n, "host") == client_ip_) return Text(n, "uuid");
  }
  return base::NotFound(fmt::format("flocker: no node has the address {}", base::strings::Quote(client_ip_)));
}

namespace {
// A dataset's own path: the UUID is one escaped element, whoever named it.
std::string DatasetPath(const std::string& id) {
  return "/configuration/datasets/" + base::strings::PathSegmentEscape(id);
}
}  // namespace

// Success means that the service took the request, not that the dataset has moved; FlockerVolume
// polls GetDatasetState for that.
base::Status ControlClient::UpdatePrimaryForDataset(const std::string& primary, const std::string& id) {
  // The node's UUID comes from the service's answer: written as a JSON
  // string, a quote in it cannot add members to the request.
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("primary");
  w.String(primary.c_str(), primary.size());
  w.EndObject();
  return Do(bh::verb::post, DatasetPath(id), sb.GetString()).status();
}

base::Result<std::vector<std::string>> ControlClient::ListNodes() {
  auto body = Do(bh::verb::get, "/state/nodes", "");
  if (!body.ok()) return body.status();
  constexpr char kWhat[] = "nodes";
  auto doc = ParseList(*body, kWhat);
  if (!doc.ok()) return doc.status();
  std::vector<std::string> out;
  for (const auto& n : doc->GetArray()) {
    UNICORV_RETURN_IF_ERROR(CheckRecord(n, {"host", "uuid"}, kWhat));
    out.push_back(Text(n, "uuid"));
  }
  return out;
}

base::Result<DatasetState> ControlClient::CreateDataset(const std::string& primary, int64_t max_size,
                                                        const std::map<std::string, std::string>& metadata) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("primary");
  w.String(primary.c_str(), primary.size());
  w.Key("maximum_size");
  w.Int64(max_size);
  w.Key("metadata");
  w.StartObject();
  for (const auto& [k, v] : metadata) {
    w.Key(k.c_str());
    w.String(v.c_str(), v.size());
  }
  w.EndObject();
  w.EndObject();
  auto body = Do(bh::verb::post, "/configuration/datasets", sb.GetString());
  if (!body.ok()) return body.status();
  auto doc = Parse(*body);
  if (!doc.ok()) return doc.status();
  if (!doc->IsObject()) return base::DataLoss("flocker: create answer has no dataset_id");
  auto state = StateOf(*doc, "create answer");
  // Without an ID the caller would record a volume that points to no dataset, so an empty one is
  // an error even after a 2xx answer.
  if (state.ok() && state->dataset_id.empty()) return base::DataLoss("flocker: create answer has no dataset_id");
  return state;
}

// `id` must not be empty, or the path would end at "/configuration/datasets/" and name no dataset;
// FlockerDeleter tests this first.
base::Status ControlClient::DeleteDataset(const std::string& id) {
  return Do(bh::verb::delete_, DatasetPath(id), "").status();
}

}  // namespace unicorv::pkg::volume::flocker

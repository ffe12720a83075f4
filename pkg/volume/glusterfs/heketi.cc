/*
 * Speaks to the Heketi service over HTTP with JSON bodies. The public calls build a path, and for
 * a create a body, and pass them to Do, which signs and sends one request. A create or delete
 * answered with 202 goes on to Wait, which polls the queue entry through Do until a final answer
 * comes. The answer's status is checked first, then its JSON is read by helpers that refuse
 * members of the wrong type.
 */
#include "pkg/volume/glusterfs/heketi.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <thread>

#include "base/http/deadline.h"
#include "base/strings/url.h"

namespace unicorv::pkg::volume::glusterfs {

namespace {

namespace bh = base::http::bh;

// Base64 with "-" and "_" and no "=" padding, as the parts of a JSON Web Token need. One leftover
// byte gives two characters and two give three: "Man" becomes "TWFu", "Ma" becomes "TWE" and "M"
// becomes "TQ".
std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because the size is unsigned: size() - 2 would wrap for inputs
  // shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter: where char is signed, a byte from 0x80 up, common in a raw MAC, would
    // otherwise spread its sign over the other bits.
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Lower-case hex, two digits a byte, so 64 characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The service's answer as an error: its text body, or the status.
base::Status AnswerError(const std::string& what, const base::http::Response& res) {
  // Trailing line ends are cut so that the text fits in one message: a 404 with body "Id not
  // found\n" reads "heketi: volume delete: 404 Id not found".
  std::string body = res.body();
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return base::Unavailable(fmt::format("{}: {} {}", what, res.result_int(), body.empty() ? std::string(res.reason()) : body));
}

base::Result<rapidjson::Document> ParseObject(const std::string& what, const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  // Valid JSON that is a list or a number is refused too, because the callers go on to FindMember,
  // which needs an object.
  if (doc.HasParseError() || !doc.IsObject()) return base::DataLoss(what + ": the answer is not a JSON object");
  return doc;
}

// The text member `member` of an answer; one that is missing, empty or of
// another type fails the read: what it names is stored (a volume's name
// becomes its path) or used to find the volume's hosts.
base::Result<std::string> Text(const std::string& what, const rapidjson::Value& obj, const char* member) {
  auto it = obj.FindMember(member);
  if (it == obj.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) {
    return base::DataLoss(fmt::format("{}: the answer names no \"{}\" as text", what, member));
  }
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The texts of the list member `member` (absent: none). A member that is
// no list, or an entry that is no text, fails the read rather than leaving
// a node or a host out unseen.
base::Result<std::vector<std::string>> Texts(const std::string& what, const rapidjson::Value& obj,
                                             const char* member) {
  std::vector<std::string> out;
  auto it = obj.FindMember(member);
  if (it == obj.MemberEnd() || it->value.IsNull()) return out;
  if (!it->value.IsArray()) return base::DataLoss(fmt::format("{}: \"{}\" is not a list", what, member));
  for (const auto& e : it->value.GetArray()) {
    if (!e.IsString()) return base::DataLoss(fmt::format("{}: an entry of \"{}\" is not text", what, member));
    out.emplace_back(e.GetString(), e.GetStringLength());
  }
  return out;
}

}  // namespace

HeketiClient::HeketiClient(std::string url, std::string user, std::string key)
    : url_(std::move(url)), user_(std::move(user)), key_(std::move(key)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// Builds header.claims.signature, each part in Base64Url. The result fits one method and path and
// has a limited life, so it is made anew for a request and not kept.
std::string HeketiClient::Token(const std::string& method, const std::string& path) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("iss");
  w.String(user_.c_str(), user_.size());
  w.Key("iat");
  w.Int64(now);
  w.Key("exp");
  // Valid for 600 seconds from this machine's system time, which has to agree roughly with the
  // service's.
  w.Int64(now + 600);
  w.Key("qsh");
  // Binds the token to the request: a delete hashes "DELETE&/volumes/<id>". The path is the one
  // given to Do, escaped and without url_.
  w.String(Sha256Hex(method + "&" + path).c_str());
  w.EndObject();
  std::string signing = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(sb.GetString());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The MAC covers the encoded header and claims with the dot between them. Its 32 raw bytes, not
  // their hex form, are then encoded to 43 characters.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &n);
  return signing + "." + Base64Url(std::string_view(reinterpret_cast<char*>(mac), n));
}

base::Result<base::http::Response> HeketiClient::Do(const std::string& method, const std::string& path,
                                                    std::string body) {
  base::http::Request req{bh::string_to_verb(method), path, 11};
  // Polls of the queue are signed here as well, each with its own token; without a user the
  // request goes unsigned.
  if (!user_.empty()) req.set(bh::field::authorization, "bearer " + Token(method, path));
  if (!body.empty()) req.set(bh::field::content_type, "application/json");
  req.body() = std::move(body);
  // The status code is not looked at here; callers check it.
  return base::http::DoWithin(http_, url_ + path, std::move(req), request_timeout, {},
                              clock ? *clock : base::clock::RealClock::Get());
}

// Reads the queue entry with GET until it is no longer pending: 303 and 204 end the wait, 200 ends
// it unless X-Pending is "true", and another code is an error.
base::Result<base::http::Response> HeketiClient::Wait(base::http::Response accepted) {
  // Taken as a path: Do puts url_ in front of it.
  std::string location(accepted[bh::field::location]);
  if (location.empty()) return base::DataLoss("heketi: an accepted request without a queue location");
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + queue_timeout;
  while (true) {
    auto res = Do("GET", location, "");
    if (!res.ok()) return res.status();
    int code = res->result_int();
    if (code == 303) {
      // The result lives at another path; a create reads its new volume's JSON from there. The
      // caller checks the status of that read.
      std::string target((*res)[bh::field::location]);
      return Do("GET", target, "");
    }
    // Ended with nothing to return, which VolumeDelete takes as success.
    if (code == 204) return std::move(*res);
    if (code != 200) return AnswerError("heketi: queued operation failed", *res);
    if ((*res)["X-Pending"] != "true") return std::move(*res);
    // Checked after the answer, so that at least one look is taken and an operation that has ended
    // is not reported as late.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::DeadlineExceeded(fmt::format("heketi: the operation at {} did not end in time", location));
    }
    std::this_thread::sleep_for(queue_poll);
  }
}

base::Result<HeketiVolume> HeketiClient::VolumeCreate(const HeketiVolumeRequest& r) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("size");
  w.Int64(r.size_gib);
  if (!r.clusters.empty()) {
    w.Key("clusters");
    w.StartArray();
    for (const auto& c : r.clusters) w.String(c.c_str(), c.size());
    w.EndArray();
  }
  w.Key("name");
  w.String("");
  w.Key("durability");
  w.StartObject();
  w.Key("type");
  w.String(r.durability.type.c_str());
  // Only the chosen type's counts are sent: "replicate" its replica, "disperse" its data and
  // redundancy. Type "none" goes alone.
  if (r.durability.type == "replicate") {
    w.Key("replicate");
    w.StartObject();
    w.Key("replica");
    w.Int(r.durability.replica);
    w.EndObject();
  } else if (r.durability.type == "disperse") {
    w.Key("disperse");
    w.StartObject();
    w.Key("data");
    w.Int(r.durability.data);
    w.Key("redundancy");
    w.Int(r.durability.redundancy);
    w.EndObject();
  }
  w.EndObject();
  w.Key("gid");
  w.Int64(r.gid);
  w.Key("snapshot");
  w.StartObject();
  w.Key("enable");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  auto res = Do("POST", "/volumes", sb.GetString());
  if (!res.ok()) return res.status();
  // Wait's result replaces the 202, so the checks below see a final answer either way; the second
  // ok() test is for Wait's own failure.
  if (res->result_int() == 202) res = Wait(std::move(*res));
  if (!res.ok()) return res.status();
  if (res->result_int() != 200 && res->result_int() != 201) return AnswerError("heketi: volume create", *res);
  auto doc = ParseObject("heketi: volume create", res->body());
  if (!doc.ok()) return doc.status();
  const std::string what = "heketi: volume create";
  HeketiVolume v;
  UNICORV_ASSIGN_OR_RETURN(v.id, Text(what, *doc, "id"));
  UNICORV_ASSIGN_OR_RETURN(v.name, Text(what, *doc, "name"));
  UNICORV_ASSIGN_OR_RETURN(v.cluster, Text(what, *doc, "cluster"));
  // Optional, unlike the three texts above: absent or null leaves size_gib at 0, while 1.5 or a
  // text fails.
  if (auto it = doc->FindMember("size"); it != doc->MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsInt64()) return base::DataLoss(what + ": \"size\" is not a whole number");
    v.size_gib = it->value.GetInt64();
  }
  return v;
}

// The IDs come from a volume's path and the service's own answers: each is
// escaped as one path element, so "../clusters/c1" or "v?x" names only
// that ID.
base::Status HeketiClient::VolumeDelete(const std::string& id) {
  // The escaped path is also what the token hashes, so the signature matches the path as sent.
  auto res = Do("DELETE", "/volumes/" + base::strings::PathSegmentEscape(id), "");
  if (!res.ok()) return res.status();
  if (res->result_int() == 202) res = Wait(std::move(*res));
  if (!res.ok()) return res.status();
  // Any other status is an error, a 404 for an unknown volume included.
  if (res->result_int() != 204 && res->result_int() != 200) return AnswerError("heketi: volume delete", *res);
  return base::OkStatus();
}

// Read directly, without the queue, so only 200 is accepted. The IDs returned are what
// NodeStorageHosts takes.
base::Result<std::vector<std::string>> HeketiClient::ClusterNodes(const std::string& cluster_id) {
  auto res = Do("GET", "/clusters/" + base::strings::PathSegmentEscape(cluster_id), "");
  if (!res.ok()) return res.status();
  if (res->result_int() != 200) return AnswerError("heketi: cluster info", *res);
  auto doc = ParseObject("heketi: cluster info", res->body());
  if (!doc.ok()) return doc.status();
  return Texts("heketi: cluster info", *doc, "nodes");
}

base::Result<std::vector<std::string>> HeketiClient::NodeStorageHosts(const std::string& node_id) {
  auto res = Do("GET", "/nodes/" + base::strings::PathSegmentEscape(node_id), "");
  if (!res.ok()) return res.status();
  if (res->result_int() != 200) return AnswerError("heketi: node info", *res);
  auto doc = ParseObject("heketi: node info", res->body());
  if (!doc.ok()) return doc.status();
  auto hn = doc->FindMember("hostnames");
  // Absent or null means no hosts, as in Texts, so a caller must be ready for an empty list with
  // an OK status.
  if (hn == doc->MemberEnd() || hn->value.IsNull()) return std::vector<std::string>();
  if (!hn->value.IsObject()) return base::DataLoss("heketi: node info: \"hostnames\" is not an object");
  return Texts("heketi: node info", hn->value, "storage");
}

}  // namespace unicorv::pkg::volume::glusterfs

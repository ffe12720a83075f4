/*
 * Turns StorageOS settings into HTTP requests and the service's JSON replies into records.
 * APIClient::New checks the address and decides whether credentials may go there. A volume call
 * then checks the names it puts into the URL path, asks the service for its version, and sends its
 * own request through Do, which maps the answer's status code to an error. A client keeps just the
 * base URL, the credentials and an HTTP client, so no call depends on an earlier one. Reading and
 * creating pass the reply to ParseVolumeReply; the other volume calls drop it.
 */
#include "pkg/volume/storageos/api.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/beast/http.hpp>

#include <regex>

#include "base/http/conn_errors.h"
#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/url.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::storageos {

namespace bh = boost::beast::http;
using ::unicorv::pkg::volume::NewDeletedVolumeInUseError;

// Unknown keys are skipped and a missing one leaves its field empty, with no error here. Keys that
// differ only in case both match: the map yields them in byte order, so with "apiAddress" and
// "apiaddress" present the value of the second wins.
base::Result<APIConfig> ParseAPIConfig(const std::map<std::string, std::string>& data) {
  if (data.empty()) return base::InvalidArgument("empty API config");
  APIConfig c;
  for (const auto& [k, v] : data) {
    std::string key = base::strings::ToLower(k);
    if (key == "apiaddress") c.apiAddr = v;
    if (key == "apiusername") c.apiUser = v;
    if (key == "apipassword") c.apiPass = v;
    if (key == "apiversion") c.apiVersion = v;
  }
  return c;
}

// Absent members keep the defaults of APIVolume and unknown ones are ignored, so "{}" parses into
// a record with an empty id. A caller that needs a field must check it, as AttachVolume does with
// the ID.
base::Result<APIVolume> ParseVolumeReply(const std::string& json) {
  auto bad = [](const std::string& why) {
    return base::DataLoss(fmt::format("storageos: the API's volume record cannot be read: {}", why));
  };
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  if (doc.HasParseError() || !doc.IsObject()) return bad("it is not a JSON object");
  // A member of another type fails the reply: half a record would name no
  // volume, or another one.
  APIVolume v;
  // By count: the iterators' comparison is ambiguous under C++20.
  auto it = doc.MemberBegin();
  for (rapidjson::SizeType n = 0; n < doc.MemberCount(); ++n, ++it) {
    const auto& m = *it;
    const std::string key(m.name.GetString(), m.name.GetStringLength());
    // A null counts as absent, so "labels": null leaves an empty map instead of failing the type
    // check below.
    if (m.value.IsNull()) continue;
    // The text fields share one type check through this pointer. A null pointer sends the member
    // on to the branches for the other types, or past them all when the key is unknown.
    std::string* text = key == "id"            ? &v.id
                        : key == "name"        ? &v.name
                        : key == "namespace"   ? &v.ns
                        : key == "description" ? &v.description
                        : key == "pool"        ? &v.pool
                        : key == "fsType"      ? &v.fsType
                                               : nullptr;
    if (text) {
      if (!m.value.IsString()) return bad(fmt::format("\"{}\" is not a text", key));
      text->assign(m.value.GetString(), m.value.GetStringLength());
    } else if (key == "size") {
      // IsInt64 refuses 1.5 and numbers beyond 64 signed bits, so GetInt64 never cuts a value
      // short.
      if (!m.value.IsInt64()) return bad("\"size\" is not a whole number");
      v.size = m.value.GetInt64();
    } else if (key == "mounted") {
      if (!m.value.IsBool()) return bad("\"mounted\" is not a boolean");
      v.mounted = m.value.GetBool();
    } else if (key == "labels") {
      if (!m.value.IsObject()) return bad("\"labels\" is not a map of texts");
      auto l = m.value.MemberBegin();
      for (rapidjson::SizeType i = 0; i < m.value.MemberCount(); ++i, ++l) {
        if (!l->value.IsString()) return bad("\"labels\" is not a map of texts");
        v.labels[std::string(l->name.GetString(), l->name.GetStringLength())] =
            std::string(l->value.GetString(), l->value.GetStringLength());
      }
    }
  }
  return v;
}

namespace {

// A request as a whole, its answer included, waits at most this long (the
// connection's own set-up limit): the address may be a pod's secret's, and
// a service that takes the connection and never answers would otherwise
// hold the volume's operation, and its thread, for good.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

base::Status InvalidEndpoint() { return base::InvalidArgument("invalid endpoint"); }

// "scheme://host[:port]" to the HTTP base URL, and whether it is https.
// The address is read by the URL parser, not by hand: a host it cannot
// read (unbalanced brackets, a user part, a query) names no endpoint.
base::Result<std::pair<std::string, bool>> BaseURL(std::string addr) {
  if (addr.empty()) return InvalidEndpoint();
  if (addr.find("://") == std::string::npos) addr = "tcp://" + addr;
  auto url = machinery::util::net::ParseUrl(addr);
  // The raw text is searched for "?" and "#" as well, because a bare mark at the end leaves the
  // parsed query or fragment empty. A path made of slashes alone passes and is dropped, since the
  // result is built from scheme and host.
  if (!url.ok() || url->host.empty() || url->Hostname().empty() || !url->opaque.empty() || !url->userinfo.empty() ||
      !url->raw_query.empty() || !url->fragment.empty() || addr.find_first_of("?#") != std::string::npos ||
      url->path.find_first_not_of('/') != std::string::npos) {
    return InvalidEndpoint();
  }
  const std::string port = url->Port();
  const size_t colon = url->host.rfind(':'), bracket = url->host.rfind(']');
  // A bracketed IPv6 host has colons of its own, so only a colon after the closing bracket starts
  // a port. "node:" has the colon but no digits and is refused below.
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (has_port) {
    // These tests must come before std::stoi, which throws on text that is no number or does not
    // fit an int. Five digits reach at most 99999, which the range check then refuses.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return InvalidEndpoint();
    }
    int p = std::stoi(port);
    if (p < 1 || p > 65535) return InvalidEndpoint();
  }
  const std::string& scheme = url->scheme;
  if (scheme == "tcp") {
    // A tcp address must name its port; http and https may leave it out.
    if (!has_port) return InvalidEndpoint();
    return std::pair<std::string, bool>{"http://" + url->host, false};
  }
  if (scheme == "http" || scheme == "https") {
    return std::pair<std::string, bool>{scheme + "://" + url->host, scheme == "https"};
  }
  return InvalidEndpoint();
}

// The whole text must match: two characters or more, the first a letter or digit. Slashes, "?" and
// "%" are refused, so a name that passes stays one element of a URL path: "vol-1" passes, "a" and
// "../x" do not.
bool ValidName(const std::string& s) {
  static const std::regex re("^[a-zA-Z0-9][a-zA-Z0-9~_.-]+$");
  return std::regex_match(s, re);
}
bool ValidRef(const std::string& s) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return ValidName(s) || std::regex_match(s, uuid);
}

// The value must be an object, as FindMember requires. A member that is missing or not a string
// gives "".
std::string Str(const rapidjson::Value& v, const char* k) {
  auto it = v.FindMember(k);
  return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// The buffer must stay declared before the writer: members are built in that order, and the writer
// is handed the buffer. Read Text only after the last EndObject, or the JSON is incomplete.
struct JsonWriter {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w{sb};
  void Str(const char* k, const std::string& v) {
    w.Key(k);
    w.String(v.c_str(), v.size());
  }
  std::string Text() const { return std::string(sb.GetString(), sb.GetSize()); }
};

}  // namespace

APIClient::APIClient(std::string base, std::string user, std::string password, const std::string& ca_file)
    : base_(std::move(base)), user_(std::move(user)), password_(std::move(password)) {
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.trusted_ca_file = ca_file;
  o.tls = tls;
  o.max_idle_per_host = 0;
  http_ = std::make_unique<base::http::Client>(o);
}

base::Result<std::unique_ptr<APIClient>> APIClient::New(const std::string& addr, const std::string& user,
                                                        const std::string& password, const std::string& ca_file,
                                                        bool public_credentials) {
  if (addr.starts_with("unix://")) {
    // A local socket: a path, absolute, of the node's own.
    std::string path = addr.substr(7);
    if (path.empty() || path[0] != '/') return InvalidEndpoint();
    return std::unique_ptr<APIClient>(new APIClient(base::http::UnixSocketURL(path), user, password, ca_file));
  }
  UNICORV_ASSIGN_OR_RETURN(auto base, BaseURL(addr));
  // A password never travels in clear.
  if (!user.empty() && !password.empty() && !base.second && !public_credentials) {
    return base::FailedPrecondition(
        fmt::format("StorageOS API endpoint {} is not https: credentials are never sent over plain HTTP", addr));
  }
  return std::unique_ptr<APIClient>(new APIClient(base.first, user, password, ca_file));
}

// The path must start with a slash, as it is appended directly to the base URL. A method other
// than GET or DELETE is sent as POST.
base::Result<std::string> APIClient::Do(const std::string& method, const std::string& path, const std::string& body,
                                        bool in_use_on_conflict) {
  bh::verb verb = method == "GET" ? bh::verb::get : method == "DELETE" ? bh::verb::delete_ : bh::verb::post;
  base::http::Request req{verb, path, 11};
  // New tests the same condition, both parts set, before it refuses a plain-HTTP address. The two
  // must change together, or credentials could go out that New never weighed.
  if (!user_.empty() && !password_.empty()) {
    req.set(bh::field::authorization, "Basic " + machinery::reflect::Base64Encode(user_ + ":" + password_));
  }
  if (!body.empty()) {
    req.set(bh::field::content_type, "application/json");
    req.body() = body;
  }
  auto res = base::http::DoWithin(*http_, base_ + path, std::move(req), kRequestTimeout);
  if (!res.ok()) {
    // A refused connection gets a message of its own; other transport errors go back unchanged.
    if (base::Is(res.status(), base::http::kErrConnectionRefused)) {
      return base::Unavailable("cannot connect to StorageOS API endpoint");
    }
    return res.status();
  }
  int code = res->result_int();
  if (code >= 200 && code < 400) return std::string(res->body());
  if (code == 404) return base::NotFound("no such volume");
  // A conflict means "in use" only for callers that ask for it; for the others 409 becomes the
  // general API error with code and body.
  if (code == 409 && in_use_on_conflict) return NewDeletedVolumeInUseError("volume in use and cannot be removed");
  return base::Unavailable(fmt::format("API error ({}): {}", code, std::string(res->body())));
}

// Runs before every volume request, so one call makes two exchanges, each with its own 30-second
// limit: up to 60 seconds in all.
base::Status APIClient::CheckVersion() {
  auto got = Do("GET", "/version", "", false);
  if (!got.ok()) return got.status();
  rapidjson::Document d;
  d.Parse(got->c_str());
  // A reply that is no JSON object must be caught before Str, which needs an object; it ends as
  // "invalid version".
  std::string v = d.IsObject() ? Str(d, "apiVersion") : "";
  if (v.empty()) return base::InvalidArgument("invalid version");
  // Only digits pass: "1" is accepted, "1.2" and "v1" are not.
  if (v.find_first_not_of("0123456789") != std::string::npos) {
    return base::InvalidArgument(fmt::format("Unable to parse version {}", base::strings::Quote(v)));
  }
  return base::OkStatus();
}

base::Result<APIVolume> APIClient::Volume(const std::string& ns, const std::string& ref) {
  // Names are checked before the version, so a bad one costs no request.
  if (!ValidName(ns)) return base::InvalidArgument("no namespace provided or incorrect format");
  if (!ValidRef(ref)) return base::InvalidArgument("no ref provided or incorrect format");
  if (auto st = CheckVersion(); !st.ok()) return st;
  UNICORV_ASSIGN_OR_RETURN(auto body, Do("GET", "/v1/namespaces/" + ns + "/volumes/" + ref, "", false));
  return ParseVolumeReply(body);
}

// Only the namespace enters the path, so it alone is checked; the name travels in the body. The
// result is the service's record, not the one passed in, and callers should go on with it.
base::Result<APIVolume> APIClient::VolumeCreate(const APIVolume& v) {
  if (!ValidName(v.ns)) return base::InvalidArgument("no namespace provided or incorrect format");
  if (auto st = CheckVersion(); !st.ok()) return st;
  JsonWriter j;
  j.w.StartObject();
  j.Str("name", v.name);
  j.Str("description", v.description);
  j.w.Key("size");
  j.w.Int64(v.size);
  j.Str("pool", v.pool);
  j.Str("fsType", v.fsType);
  j.Str("namespace", v.ns);
  j.w.Key("labels");
  j.w.StartObject();
  for (const auto& [k, l] : v.labels) j.Str(k.c_str(), l);
  j.w.EndObject();
  j.w.EndObject();
  UNICORV_ASSIGN_OR_RETURN(auto body, Do("POST", "/v1/namespaces/" + v.ns + "/volumes", j.Text(), false));
  return ParseVolumeReply(body);
}

base::Status APIClient::VolumeDelete(const std::string& ns, const std::string& name) {
  // Both go into the request's path: a name with a slash or a query would
  // delete something else.
  if (!ValidName(ns)) return base::InvalidArgument("no namespace provided or incorrect format");
  if (!ValidRef(name)) return base::InvalidArgument("no ref provided or incorrect format");
  if (auto st = CheckVersion(); !st.ok()) return st;
  // The checks above keep "?" out of the name, so this query is the only one. A conflict comes
  // back as the in-use error.
  auto r = Do("DELETE", "/v1/namespaces/" + ns + "/volumes/" + name + "?force=1", "", true);
  return r.ok() ? base::OkStatus() : r.status();
}

// This only tells the service about a mount; the node's own mounting is done beforehand by
// StorageOSVolume::MountVolume.
base::Status APIClient::VolumeMount(const std::string& ns, const std::string& name, const std::string& mountpoint,
                                    const std::string& fs_type, const std::string& client) {
  if (!ValidName(ns)) return base::InvalidArgument("no namespace provided or incorrect format");
  if (!ValidRef(name)) return base::InvalidArgument("no ref provided or incorrect format");
  if (auto st = CheckVersion(); !st.ok()) return st;
  JsonWriter j;
  j.w.StartObject();
  j.Str("id", "");
  j.Str("name", name);
  j.Str("mountpoint", mountpoint);
  j.Str("fsType", fs_type);
  j.Str("namespace", ns);
  j.Str("client", client);
  j.w.EndObject();
  auto r = Do("POST", "/v1/namespaces/" + ns + "/volumes/" + name + "/mount", j.Text(), true);
  return r.ok() ? base::OkStatus() : r.status();
}

// The client may be empty: AttachVolume sends it so to clear a leftover reference, while
// UnmountVolume gives the host's name.
base::Status APIClient::VolumeUnmount(const std::string& ns, const std::string& name, const std::string& client) {
  if (!ValidName(ns)) return base::InvalidArgument("no namespace provided or incorrect format");
  if (!ValidRef(name)) return base::InvalidArgument("no ref provided or incorrect format");
  if (auto st = CheckVersion(); !st.ok()) return st;
  JsonWriter j;
  j.w.StartObject();
  j.Str("id", "");
  j.Str("name", name);
  j.Str("namespace", ns);
  j.Str("client", client);
  j.w.EndObject();
  auto r = Do("POST", "/v1/namespaces/" + ns + "/volumes/" + name + "/unmount", j.Text(), true);
  return r.ok() ? base::OkStatus() : r.status();
}

}  // namespace unicorv::pkg::volume::storageos

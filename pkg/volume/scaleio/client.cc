/*
 * Drives ScaleIO volumes through the gateway's REST API and the node's own drv_cfg tool.
 * Operations that need the gateway start with Init, which logs in and resolves the system,
 * protection domain and storage pool to IDs; Call then sends the token from that login. Answers
 * pass through ReadVolume or FindIn, which refuse a malformed one instead of guessing. Attaching
 * and detaching only change the mapping at the gateway, so a caller follows them with the matching
 * wait, which polls the node's device links through Devs. Those local look-ups use neither Init
 * nor the gateway.
 */
#include "pkg/volume/scaleio/client.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/url.h"
#include "pkg/volume/util/blockdev/blockdev.h"

namespace unicorv::pkg::volume::scaleio {

namespace fs = std::filesystem;
namespace bh = boost::beast::http;
using util::blockdev::HostPath;

namespace {

// An absolute path as the host sees it; SdcCmd passes it through HostPath with the node's root
// before anything is run.
constexpr char kSdcDir[] = "/opt/emc/scaleio/sdc/bin";

// Writes one flat object in which each value is a JSON string, numbers and booleans included: a
// size goes out as "8388608", a flag as "true". The writer escapes quotes and control characters,
// so a volume name cannot break the body.
std::string Json(std::initializer_list<std::pair<const char*, std::string>> members) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.String(v.c_str(), v.size());
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// Gives an empty string for a missing key, a value that is no string, and a `v` that is no object.
// Callers that need the value must therefore test for empty themselves.
std::string Str(const rapidjson::Value& v, const char* key) {
  // FindMember may only be asked of an object. A document that failed to parse stays null and so
  // ends here.
  if (!v.IsObject()) return {};
  auto it = v.FindMember(key);
  return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// A volume record is read whole or refused: a mapping whose SDC ID is no
// text, skipped, would make a volume mapped to this node look unmapped, and
// so free to delete or to map a second time.
// An answer that is no object at all (a number, a list, broken JSON) is no
// record either: told as such, never as a volume the gateway lacks.
base::Result<SioVolume> ReadVolume(const rapidjson::Value& v) {
  auto bad = [](const std::string& what) {
    return base::DataLoss(fmt::format("scaleio: the gateway's volume record: {}", what));
  };
  // Broken JSON is caught here too: the callers parse without checking for an error, and a failed
  // parse leaves the document null.
  if (!v.IsObject()) return bad("it is not an object");
  // Absent and null both leave `out` empty and count as success; only a value of another type is
  // an error. Volume and FindVolume then turn an empty ID into "not found".
  auto text = [&](const char* key, std::string* out) -> base::Status {
    auto it = v.FindMember(key);
    if (it == v.MemberEnd() || it->value.IsNull()) return base::OkStatus();
    if (!it->value.IsString()) return bad(fmt::format("{} is not a text", base::strings::Quote(key)));
    out->assign(it->value.GetString(), it->value.GetStringLength());
    return base::OkStatus();
  };
  SioVolume vol;
  UNICORV_RETURN_IF_ERROR(text("id", &vol.id));
  UNICORV_RETURN_IF_ERROR(text("name", &vol.name));
  auto it = v.FindMember("mappedSdcInfo");
  // No mapping list, or a null one, means a volume mapped to no SDC.
  if (it == v.MemberEnd() || it->value.IsNull()) return vol;
  if (!it->value.IsArray()) return bad("\"mappedSdcInfo\" is not a list");
  for (const auto& m : it->value.GetArray()) {
    // The order of the tests matters: indexing a member is valid only on an object that has it.
    if (!m.IsObject() || !m.HasMember("sdcId") || !m["sdcId"].IsString()) return bad("a mapping has no text \"sdcId\"");
    vol.mapped_sdcs.emplace_back(m["sdcId"].GetString(), m["sdcId"].GetStringLength());
  }
  return vol;
}

// The first element of a list answer whose `key` is `want`.
base::Result<std::string> FindIn(const std::string& json, const char* key, const std::string& want,
                                 const char* out_key) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  if (doc.HasParseError() || !doc.IsArray()) return base::DataLoss("scaleio: the gateway's answer is not a list");
  for (const auto& e : doc.GetArray()) {
    // An entry of another shape, or a key of another type, may be the one
    // looked for: the answer is refused rather than searched past it.
    if (!e.IsObject()) return base::DataLoss("scaleio: the gateway's list answer: an entry is not an object");
    if (auto k = e.FindMember(key); k != e.MemberEnd() && !k->value.IsNull() && !k->value.IsString()) {
      return base::DataLoss(fmt::format("scaleio: the gateway's list answer: {} is not a text", base::strings::Quote(key)));
    }
    // The match is exact and case-sensitive, and the first one ends the search, so entries behind
    // it are not checked. In [{"name":"a","id":"1"},{"name":"b","id":"2"}], looking for the name
    // "b" returns "2".
    if (Str(e, key) != want) continue;
    // An ID that is missing, or no text, names nothing: it must not go on
    // (and, for this node's SDC, be kept) as an empty one.
    std::string id = Str(e, out_key);
    if (id.empty()) {
      return base::DataLoss(fmt::format("scaleio: the gateway's record of {} has no {}", base::strings::Quote(want), base::strings::Quote(out_key)));
    }
    return id;
  }
  // FindSystem and FindChild tell "absent" from "unreadable" by this code alone, so it must stay
  // reserved for a list that was read to its end without a match.
  return base::NotFound("not found");
}

}  // namespace

// Only stores its arguments. The gateway's address is checked and the HTTP client made in Init, so
// a bad address shows up at the first operation, not here.
SioClient::SioClient(SioNode node, std::string gateway, std::string username, std::string password)
    : node_(std::move(node)), gateway_(std::move(gateway)), username_(std::move(username)), password_(std::move(password)) {}

// Sends one request and returns the raw body. Needs `http_`, so it may run only once Init has made
// the client. Any method other than "POST" goes out as GET.
base::Result<std::string> SioClient::Call(const std::string& method, const std::string& path, const std::string& body) {
  base::http::Request req{method == "POST" ? bh::verb::post : bh::verb::get, path, 11};
  // The token takes the password's place in Basic authentication. While `token_` is empty, as
  // during the login itself, the password is sent.
  req.set(bh::field::authorization,
          "Basic " + machinery::reflect::Base64Encode(username_ + ":" + (token_.empty() ? password_ : token_)));
  if (!body.empty()) {
    req.set(bh::field::content_type, "application/json");
    req.body() = body;
  }
  // Within its time-out (a dial's own limit): a gateway that never
  // answers would hold the volume's operation, and its thread, for good.
  auto res = base::http::DoWithin(*http_, gateway_ + path, std::move(req), node_.call_timeout);
  if (!res.ok()) return res.status();
  // Integer division keeps the status class: 204 / 100 is 2 and passes, 404 / 100 is 4 and fails.
  // Every other class becomes Unavailable, so a 404 does not reach callers as NotFound; the number
  // is only in the text.
  if (res->result_int() / 100 != 2) {
    rapidjson::Document doc;
    doc.Parse(res->body().c_str());
    // An error body that is not a JSON object just leaves the message empty; the status and path
    // are still reported.
    std::string msg = doc.IsObject() ? Str(doc, "message") : "";
    return base::Unavailable(fmt::format("scaleio gateway: {} {}: {} {}", method, path, res->result_int(), msg));
  }
  return std::string(res->body());
}

// Does its work once, under `mu_`, and returns at once after a success. The helpers it calls run
// with the lock held, so Call, FindSystem and FindChild must not call Init themselves.
base::Status SioClient::Init() {
  base::MutexLock l(mu_);
  if (inited_) return base::OkStatus();
  UNICORV_V(4)("scaleio: initializing scaleio client");
  auto url = machinery::util::net::ParseUrl(gateway_);
  // A URL that parses but has no host is turned into an error here, so that both cases share the
  // log and return below.
  if (url.ok() && url->host.empty()) url = base::InvalidArgument(fmt::format("gateway {} names no host", base::strings::Quote(gateway_)));
  if (!url.ok()) {
    base::LogError("scaleio: failed to create client: {}", url.status().message());
    return url.status();
  }
  // The password goes to the gateway only over verified TLS.
  if (url->scheme != "https") {
    base::LogError("scaleio: failed to create client: {}", "the gateway is not an https URL");
    return base::InvalidArgument(
        fmt::format("scaleio: gateway {} is not an https URL: the password is never sent in clear", base::strings::Quote(gateway_)));
  }
  while (gateway_.ends_with("/")) gateway_.pop_back();
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.trusted_ca_file = node_.ca_file;
  o.tls = tls;
  http_ = std::make_unique<base::http::Client>(o);
  // A token left by an earlier attempt that failed after its login would otherwise be sent in
  // place of the password.
  token_.clear();
  auto login = Call("GET", "/api/login", "");
  if (!login.ok()) {
    base::LogError("scaleio: client authentication failed: {}", login.status().message());
    return login.status();
  }
  std::string token = *login;
  // The login answer is a JSON string, so "abc" with its quotes becomes abc. The size test keeps a
  // lone quote from matching as both ends, where size - 2 would wrap around.
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') token = token.substr(1, token.size() - 2);
  token_ = token;
  // The three look-ups must run in this order, since each ID is part of the next request's path:
  // the domain is listed under the system, the pool under the domain. The names must be set before
  // this point; changing one after a successful Init does not change the stored IDs.
  auto sys = FindSystem();
  if (!sys.ok()) {
    base::LogError("scaleio: unable to find system {}: {}", sys_name, sys.status().message());
    return sys.status();
  }
  system_id_ = *sys;
  auto pd = FindChild("System::" + system_id_, "ProtectionDomain", pd_name,
                      {"protection domains", "protection domain not found"});
  if (!pd.ok()) {
    base::LogError("scaleio: unable to find protection domain {}: {}", pd_name, pd.status().message());
    return pd.status();
  }
  pd_id_ = *pd;
  auto sp = FindChild("ProtectionDomain::" + pd_id_, "StoragePool", sp_name, {"storage pool", "storage pool not found"});
  if (!sp.ok()) {
    base::LogError("scaleio: unable to find storage pool {}: {}", sp_name, sp.status().message());
    return sp.status();
  }
  sp_id_ = *sp;
  // Set last, so that a failure at any step above leaves the client uninitialized and the next
  // operation starts again from the login.
  inited_ = true;
  return base::OkStatus();
}

// Looks the system up by `sys_name` in the list of all systems, as there is no parent to list it
// under. Part of Init.
base::Result<std::string> SioClient::FindSystem() {
  auto systems = Call("GET", "/api/types/System/instances", "");
  if (!systems.ok()) {
    base::LogError("scaleio: failed to retrieve instances: {}", systems.status().message());
    return systems.status();
  }
  auto sys = FindIn(*systems, "name", sys_name, "id");
  if (sys.ok()) return sys;
  // A list refused for its shape may hold the system: told as such, as the
  // domain and pool lookups do, never as a system the gateway lacks.
  if (sys.status().code() != base::Code::kNotFound) {
    base::LogError("scaleio: failed to retrieve instances: {}", sys.status().message());
    return sys;
  }
  base::LogError("scaleio: system {} not found", sys_name);
  return base::NotFound("system not found");
}

// Lists the `kind` objects related to `parent`, given as "Type::id", and returns the ID of the one
// called `name`. `words` only supplies the texts for the log and the not-found error.
base::Result<std::string> SioClient::FindChild(const std::string& parent, const std::string& kind,
                                               const std::string& name, const Wording& words) {
  auto listed = Call("GET", "/api/instances/" + parent + "/relationships/" + kind, "");
  if (!listed.ok()) {
    base::LogError("scaleio: failed to retrieve {}: {}", words.listed, listed.status().message());
    return listed.status();
  }
  auto id = FindIn(*listed, "name", name, "id");
  if (id.ok()) return id;
  if (id.status().code() == base::Code::kNotFound) return base::NotFound(words.not_found);
  base::LogError("scaleio: failed to retrieve {}: {}", words.listed, id.status().message());
  return id;
}

// Fetches one record by ID. A well-formed object without an ID counts as "not found"; a malformed
// one is an error of its own.
base::Result<SioVolume> SioClient::Volume(const std::string& id) {
  if (auto st = Init(); !st.ok()) return st;
  auto got = Call("GET", "/api/instances/Volume::" + id, "");
  if (!got.ok()) {
    base::LogError("scaleio: failed to retrieve volume by id: {}", got.status().message());
    return got.status();
  }
  rapidjson::Document doc;
  doc.Parse(got->c_str());
  auto read = ReadVolume(doc);
  if (!read.ok()) {
    base::LogError("scaleio: failed to retrieve volume by id: {}", read.status().message());
    return read.status();
  }
  SioVolume v = std::move(*read);
  if (v.id.empty()) {
    UNICORV_V(4)("scaleio: volume not found, id {}", id);
    return base::NotFound("volume not found");
  }
  return v;
}

// One unreadable record fails the whole call, so a caller never gets a list that is silently
// short.
base::Result<std::vector<SioVolume>> SioClient::Volumes() {
  if (auto st = Init(); !st.ok()) return st;
  auto got = Call("GET", "/api/types/Volume/instances", "");
  // Declared outside the block because the loop below walks it. A parse failure is written into
  // `got`, so that it shares one error path with a failed request.
  rapidjson::Document doc;
  if (got.ok()) {
    doc.Parse(got->c_str());
    if (doc.HasParseError() || !doc.IsArray()) got = base::DataLoss("scaleio: the gateway's answer is not a list");
  }
  if (!got.ok()) {
    base::LogError("scaleio: failed to retrieve volumes: {}", got.status().message());
    return got.status();
  }
  std::vector<SioVolume> volumes;
  for (const auto& v : doc.GetArray()) {
    auto read = ReadVolume(v);
    if (!read.ok()) {
      base::LogError("scaleio: failed to retrieve volumes: {}", read.status().message());
      return read.status();
    }
    volumes.push_back(std::move(*read));
  }
  return volumes;
}

base::Result<SioVolume> SioClient::FindVolume(const std::string& name) {
  if (auto st = Init(); !st.ok()) return st;
  UNICORV_V(4)("scaleio: searching for volume {}", name);
  // The name is resolved to an ID and the record fetched by it: one lookup
  // by name, whose failure is reported as such.
  auto got = Call("POST", "/api/types/Volume/instances/action/queryIdByKey", Json({{"name", name}}));
  if (got.ok()) {
    std::string vid = *got;
    // The ID comes back as a JSON string; its quotes must go before it is put into the path.
    if (vid.size() >= 2 && vid.front() == '"') vid = vid.substr(1, vid.size() - 2);
    got = Call("GET", "/api/instances/Volume::" + vid, "");
  }
  if (!got.ok()) {
    base::LogError("scaleio: failed to find volume by name {}", got.status().message());
    return got.status();
  }
  rapidjson::Document doc;
  doc.Parse(got->c_str());
  auto read = ReadVolume(doc);
  if (!read.ok()) {
    base::LogError("scaleio: failed to find volume by name {}", read.status().message());
    return read.status();
  }
  SioVolume v = std::move(*read);
  // The record must carry the very name asked for; one with another name is treated as no match.
  if (v.id.empty() || v.name != name) {
    UNICORV_V(4)("scaleio: volume not found, name {}", name);
    return base::NotFound("volume not found");
  }
  UNICORV_V(4)("scaleio: found volume {}", name);
  return v;
}

// Creates the volume in the pool and domain Init resolved, then returns the record as the gateway
// holds it, not one put together from the arguments.
base::Result<SioVolume> SioClient::CreateVolume(const std::string& name, int64_t size_gb) {
  if (auto st = Init(); !st.ok()) return st;
  // The shift by 20 multiplies by 1024 * 1024, from GiB to the KiB the request takes: 8 becomes
  // 8388608.
  auto created = Call("POST", "/api/types/Volume/instances",
                      Json({{"name", name},
                            {"volumeSizeInKb", std::to_string(size_gb << 20)},
                            {"volumeType", provision_mode},
                            {"storagePoolId", sp_id_},
                            {"protectionDomainId", pd_id_}}));
  if (!created.ok()) {
    base::LogError("scaleio: failed to create volume {}: {}", name, created.status().message());
    return created.status();
  }
  // The new volume's ID, fetched next: one that is missing or no text names
  // no volume to fetch.
  rapidjson::Document doc;
  doc.Parse(created->c_str());
  std::string id = Str(doc, "id");
  if (id.empty()) {
    auto st = base::DataLoss(fmt::format("scaleio: the gateway's answer to the create of {} has no text \"id\"", base::strings::Quote(name)));
    base::LogError("scaleio: failed to create volume {}: {}", name, st.message());
    return st;
  }
  return Volume(id);
}

// Maps the volume to this node's SDC. Success means the gateway accepted the mapping; the device's
// path comes from WaitForAttachedDevice.
base::Status SioClient::AttachVolume(const std::string& id, bool multiple) {
  if (auto st = Init(); !st.ok()) {
    base::LogError("scaleio: failed to init'd client in attach volume: {}", st.message());
    return st;
  }
  auto iid = IID();
  if (!iid.ok()) {
    base::LogError("scaleio: failed to get instanceIID for attach volume: {}", iid.status().message());
    return iid.status();
  }
  auto r = Call("POST", "/api/instances/Volume::" + id + "/action/addMappedSdc",
                Json({{"sdcId", *iid}, {"allowMultipleMappings", multiple ? "true" : "false"}}));
  if (!r.ok()) {
    base::LogError("scaleio: failed to attach volume id {}: {}", id, r.status().message());
    return r.status();
  }
  UNICORV_V(4)("scaleio: volume {} attached successfully", id);
  return base::OkStatus();
}

// Removes only this node's mapping, as IID names the SDC; other nodes keep theirs. It does not
// wait for the device link to go, which is WaitForDetachedDevice's part.
base::Status SioClient::DetachVolume(const std::string& id) {
  if (auto st = Init(); !st.ok()) return st;
  auto iid = IID();
  if (!iid.ok()) return iid.status();
  auto r = Call("POST", "/api/instances/Volume::" + id + "/action/removeMappedSdc",
                Json({{"sdcId", *iid}, {"ignoreScsiInitiators", "true"}}));
  return r.ok() ? base::OkStatus() : r.status();
}

base::Status SioClient::DeleteVolume(const std::string& id) {
  if (auto st = Init(); !st.ok()) return st;
  // Fetched first, so that a volume that is missing or whose record cannot be read stops the call
  // before the removal is requested.
  auto v = Volume(id);
  if (!v.ok()) return v.status();
  auto r = Call("POST", "/api/instances/Volume::" + id + "/action/removeVolume", Json({{"removeMode", "ONLY_ME"}}));
  return r.ok() ? base::OkStatus() : r.status();
}

std::string SioClient::SdcCmd() const { return HostPath(node_.root, std::string(kSdcDir) + "/drv_cfg"); }

// Runs drv_cfg with a single argument and returns its output untrimmed; callers strip or split it.
base::Result<std::string> SioClient::Tool(const std::string& arg) {
  auto r = node_.exe->Command(SdcCmd(), {arg})->Output();
  if (!r.err.ok()) return r.err.status;
  return r.bytes;
}

// Finds the gateway's ID for this node's SDC: drv_cfg gives the local GUID, and the system's SDC
// list turns that into an ID. The result is kept, so later calls run neither the tool nor the
// request.
base::Result<std::string> SioClient::IID() {
  if (auto st = Init(); !st.ok()) return st;
  if (!instance_id_.empty()) return instance_id_;
  auto out = Tool("--query_guid");
  if (!out.ok()) {
    base::LogError("scaleio: drv_cfg --query_guid failed: {}", out.status().message());
    return out.status();
  }
  // FindIn compares exactly, so a newline left at the end of the tool's output would make the GUID
  // match nothing.
  std::string guid(base::strings::TrimSpace(*out));
  auto sdcs = Call("GET", "/api/instances/System::" + system_id_ + "/relationships/Sdc", "");
  base::Result<std::string> id = sdcs.ok() ? FindIn(*sdcs, "sdcGuid", guid, "id") : sdcs.status();
  if (!id.ok()) {
    base::LogError("scaleio: failed to get sdc info {}", id.status().message());
    return id.status();
  }
  // Stored only after a successful look-up, so a failure is not remembered and the next call tries
  // again.
  instance_id_ = *id;
  UNICORV_V(4)("scaleio: got instanceID {}", instance_id_);
  return instance_id_;
}

// Maps volume IDs to device paths by joining two sources: the volumes drv_cfg reports and the
// links in /dev/disk/by-id. A volume appears only when both know it.
base::Result<std::map<std::string, std::string>> SioClient::Devs() {
  auto out = Tool("--query_vols");
  if (!out.ok()) {
    base::LogError("scaleio: sdc --query_vols failed: {}", out.status().message());
    return out.status();
  }
  std::map<std::string, std::string> keys;  // "<id>-<volume id>" to volume id
  // Walks the output line by line. The last line may lack its newline; `from` is then set past the
  // end, which stops the loop.
  for (size_t from = 0; from <= out->size();) {
    size_t nl = out->find('\n', from);
    std::string line = out->substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? out->size() + 1 : nl + 1;
    if (!line.starts_with("VOL-ID")) continue;
    std::vector<std::string> f;
    for (size_t b = 0;;) {
      size_t sp = line.find(' ', b);
      f.push_back(line.substr(b, sp == std::string::npos ? std::string::npos : sp - b));
      if (sp == std::string::npos) break;
      b = sp + 1;
    }
    // Splits at each single space. "VOL-ID 6c33 MDM-ID 788d" gives four fields and the key
    // "788d-6c33" for volume "6c33"; a shorter line has no fourth field to read and is skipped.
    if (f.size() < 4) continue;
    keys[f[3] + "-" + f[1]] = f[1];
  }
  UNICORV_ASSIGN_OR_RETURN(auto names, DiskPaths());
  const std::string by_id = HostPath(node_.root, "/dev/disk/by-id/");
  std::map<std::string, std::string> devs;
  for (const auto& name : names) {
    std::error_code ec;
    fs::path resolved = fs::canonical(by_id + name, ec);
    // A link that does not resolve fails the whole call. Leaving it out would make its volume look
    // detached to WaitForDevice.
    if (ec) {
      base::LogError("scaleio: devicepath-to-volID mapping error: {}", ec.message());
      return base::Internal(ec.message());
    }
    // Without its prefix, the link "emc-vol-788d-6c33" is "788d-6c33", the form of the keys built
    // above. DiskPaths lets through only names with that prefix, so the substr stays in range.
    if (auto it = keys.find(name.substr(std::string("emc-vol-").size())); it != keys.end()) {
      devs[it->second] = resolved.string();
    }
  }
  return devs;
}

// Returns link names, not full paths. As \w does not match a dash, a name needs exactly two parts
// after the prefix: "emc-vol-788d-6c33" passes, "emc-vol-788d-6c33-part1" does not.
base::Result<std::vector<std::string>> SioClient::DiskPaths() {
  static const std::regex disk("^emc-vol-\\w*-\\w*$");
  const std::string by_id = HostPath(node_.root, "/dev/disk/by-id");
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(by_id, ec);
  // A node without the directory has no device links at all.
  if (ec == std::errc::no_such_file_or_directory) return names;
  // The `ec` forms report a failed read instead of throwing. Such a failure ends the loop and is
  // returned below, so a partly read directory is never taken for the full list.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::regex_match(name, disk)) names.push_back(std::move(name));
  }
  if (ec) {
    base::LogError("scaleio: failed to ReadDir {}: {}", by_id, ec.message());
    return base::Internal(fmt::format("failed to ReadDir {}: {}", by_id, ec.message()));
  }
  return names;
}

// Counts the node's links whose name contains the ID, from the directory alone: neither drv_cfg
// nor the gateway is asked. Zero means that no matching link is present here.
base::Result<int> SioClient::GetVolumeRefs(const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto names, DiskPaths());
  int refs = 0;
  for (const auto& name : names) {
    if (name.find(id) != std::string::npos) ++refs;
  }
  return refs;
}

// Polls Devs until the volume ID in `token` appears (`attached`) or is gone. Returns the device
// path in the first case and an empty string in the second. A failed look ends the wait at once
// and is not retried.
base::Result<std::string> SioClient::WaitForDevice(const std::string& token, bool attached) {
  // Ticks from the call's start, so a slow look does not stretch the wait.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + node_.attach_timeout;
  // The first look comes one interval after the start, not immediately. With a 1 s poll and a 3 s
  // limit the looks are due at 1, 2 and 3 s; a tick already past when its turn comes runs without
  // sleeping.
  for (auto next = start + node_.device_poll; next <= deadline; next += node_.device_poll) {
    std::this_thread::sleep_until(next);
    auto devs = Devs();
    if (!devs.ok()) {
      if (attached) {
        base::LogError("scaleio: failed while waiting for volume to attach: {}", devs.status().message());
      } else {
        base::LogError("scaleio: failed while waiting for volume to unmap/detach: {}", devs.status().message());
      }
      return devs.status();
    }
    auto it = devs->find(token);
    if (attached) {
      UNICORV_V(4)("scaleio: waiting for volume {} to be mapped/attached", token);
      if (it != devs->end()) {
        UNICORV_V(4)("scaleio: device {} mapped to vol {}", it->second, token);
        return it->second;
      }
    } else {
      UNICORV_V(4)("scaleio: waiting for volume {} to be unmapped/detached", token);
      if (it == devs->end()) return std::string();
    }
  }
  // Uses up the rest of the limit when it is no multiple of the interval: with a 2 s poll and a 5
  // s limit, the last look is due at 4 s and the timeout is reported at 5 s.
  std::this_thread::sleep_until(deadline);
  if (attached) {
    base::LogError("scaleio: timed out while waiting for volume to be mapped to a device");
    return base::DeadlineExceeded("volume attach timeout");
  }
  base::LogError("scaleio: timed out while waiting for volume {} to be unmapped/detached", token);
  return base::DeadlineExceeded("volume detach timeout");
}

base::Result<std::string> SioClient::WaitForAttachedDevice(const std::string& token) {
  // An empty ID would normally match no device and hold the caller for the full limit.
  if (token.empty()) return base::InvalidArgument("invalid attach token");
  return WaitForDevice(token, true);
}

base::Status SioClient::WaitForDetachedDevice(const std::string& token) {
  // Here absence means success, so an empty ID, normally missing from the map, would be reported
  // as detached at the first look.
  if (token.empty()) return base::InvalidArgument("invalid detach token");
  return WaitForDevice(token, false).status();
}

}  // namespace unicorv::pkg::volume::scaleio

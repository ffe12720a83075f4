/*
 * Answers Resource Manager, token and instance metadata requests from one map of JSON records,
 * keyed by lower-case resource path and held with a counter that serves as the ETag. Tests seed
 * the map through Put and the helpers built on it; HTTP requests reach it through Serve, and both
 * ways raise the counter of a record they store. Serve handles the metadata and token paths first,
 * then demands the bearer token and an api-version, and only then looks at records. One mutex,
 * mu_, guards all of this state. Storage accounts are mirrored into storage_, which locks for
 * itself and is called from here, not the reverse.
 */
#include "pkg/cloudprovider/providers/azure/fake/fake.h"

#include <fmt/format.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "pkg/cloudprovider/jsonutil.h"

namespace unicorv::pkg::cloudprovider::azure::fake {
namespace {

using Value = rapidjson::Value;

// Ends in a slash, so a path is appended as it is. Letter case is kept for record IDs; whoever
// looks up store_ lower-cases the result first.
std::string Prefix() { return fmt::format("/subscriptions/{}/resourceGroups/{}/providers/", kSubscription, kGroup); }

base::http::Response Error(int status, const std::string& code, const std::string& message) {
  return fakecloud::Json(status, fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message));
}

// Undoes the URL-safe alphabet and the dropped padding before decoding. A 20-byte SHA-1 digest
// comes as 27 characters and gets one "=" to reach 28. Undecodable text gives "", which the
// callers then see as a mismatch.
std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out;
  if (!machinery::reflect::Base64Decode(s, &out).ok()) return "";
  return out;
}

// An RS256 assertion by the key of `cert_der` for the client at `audience`.
bool AssertionValid(const std::string& jwt, const std::string& cert_der, const std::string& audience) {
  // A token has the form header.claims.signature. With no dot, or with one dot found from both
  // ends, there are no three parts to check. An empty certificate means that none was set, so no
  // assertion passes.
  auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2 || cert_der.empty()) return false;
  auto header = ParseJson(FromBase64Url(jwt.substr(0, dot1)));
  auto claims = ParseJson(FromBase64Url(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  const std::string sig = FromBase64Url(jwt.substr(dot2 + 1));
  unsigned char thumb[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cert_der.data()), cert_der.size(), thumb);
  // "x5t" names the certificate by the SHA-1 of its DER bytes, compared here as 20 raw bytes. The
  // times are compared with each other and not with a clock, so a client running on a fake clock
  // can still sign in.
  if (FromBase64Url(JsonStr(header, "x5t")) != std::string(reinterpret_cast<char*>(thumb), sizeof(thumb)) ||
      JsonStr(header, "alg") != "RS256" || JsonStr(claims, "aud") != audience || JsonStr(claims, "iss") != kClientID ||
      JsonStr(claims, "sub") != kClientID || JsonStr(claims, "jti").empty() || !claims.HasMember("exp") ||
      !claims.HasMember("nbf") || !claims["exp"].IsInt64() || !claims["nbf"].IsInt64() ||
      claims["exp"].GetInt64() <= claims["nbf"].GetInt64()) {
    return false;
  }
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())), X509_free);
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature covers the first two parts still encoded, with the dot between them, so the text
  // is cut from the token and not rebuilt from the parsed JSON.
  const std::string input = jwt.substr(0, dot2);
  // OpenSSL returns 0 for a wrong signature and may return a negative value for an error, so
  // success is exactly 1.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// Gives null for a missing member or a non-object, where RapidJSON's operator[] would assert. The
// pointer leads into the document and lasts only while that part of it is unchanged.
Value* Member(Value& v, const char* k) { return v.IsObject() && v.HasMember(k) ? &v[k] : nullptr; }

}  // namespace

base::Result<std::unique_ptr<FakeAzure>> FakeAzure::Start(const fakecloud::Pki& pki) {
  std::unique_ptr<FakeAzure> f(new FakeAzure());
  f->Put("Microsoft.Network/networkSecurityGroups/nsg", R"({"location":"westus","properties":{"securityRules":[]}})");
  f->Put("Microsoft.Network/virtualNetworks/vnet/subnets/subnet", R"({"properties":{"addressPrefix":"10.240.0.0/16"}})");
  // The handler keeps the plain pointer because the unique_ptr is moved out on return while the
  // object stays where it is. Storage starts before the server, since a request may need storage_
  // as soon as the port is open.
  FakeAzure* raw = f.get();
  UNICORV_ASSIGN_OR_RETURN(f->storage_, FakeStorage::Start(pki));
  UNICORV_ASSIGN_OR_RETURN(f->server_, fakecloud::Server::Start(pki, [raw](auto& r, auto& w) { raw->Serve(r, w); }));
  return f;
}

// `json` must be an object. Its "id" and "name" are replaced by those the path gives; they are
// removed first because AddMember does not look for duplicates. A new slot starts at 0, so the
// first ETag is 1 and each further Put adds one. Seeding this way does not count in Writes().
void FakeAzure::Put(const std::string& path, const std::string& json) {
  auto doc = ParseJson(json);
  std::string id = Prefix() + path;
  doc.RemoveMember("id");
  doc.AddMember("id", Value(id.c_str(), doc.GetAllocator()), doc.GetAllocator());
  std::string name = path.substr(path.rfind('/') + 1);
  doc.RemoveMember("name");
  doc.AddMember("name", Value(name.c_str(), doc.GetAllocator()), doc.GetAllocator());
  base::MutexLock l(mu_);
  auto& slot = store_[base::strings::ToLower(id)];
  slot = {JsonText(doc), slot.second + 1};
}

// The machine refers to its interface by full ID, so the two records must agree on that name. The
// empty "dataDisks" list matters too: an update of a machine in Serve expects the stored record to
// have a "storageProfile".
void FakeAzure::AddMachine(const std::string& name, const std::string& ip, const std::string& size) {
  std::string nic = Prefix() + "Microsoft.Network/networkInterfaces/" + name + "-nic";
  Put("Microsoft.Compute/virtualMachines/" + name,
      fmt::format(R"({{"location":"westus","properties":{{"hardwareProfile":{{"vmSize":"{}"}},)"
                  R"("networkProfile":{{"networkInterfaces":[{{"id":"{}"}}]}},"storageProfile":{{"dataDisks":[]}}}}}})",
                  size, nic));
  Put("Microsoft.Network/networkInterfaces/" + name + "-nic",
      fmt::format(R"({{"location":"westus","properties":{{"ipConfigurations":[{{"name":"ipconfig1","properties":)"
                  R"({{"privateIPAddress":"{}","primary":true}}}}]}}}})",
                  ip));
}

std::string FakeAzure::Get(const std::string& path) const {
  base::MutexLock l(mu_);
  auto it = store_.find(base::strings::ToLower(Prefix() + path));
  return it == store_.end() ? "" : it->second.first;
}

// Walks the dotted `list` one key at a time: "properties.securityRules" takes "properties", then
// continues at index 11 with "securityRules". A missing step, or an end that is no array, gives an
// empty result.
std::vector<std::string> FakeAzure::Names(const std::string& path, const std::string& list) const {
  auto doc = ParseJson(Get(path));
  std::vector<std::string> out;
  const Value* v = &doc;
  size_t start = 0;
  while (v && start <= list.size()) {
    size_t dot = list.find('.', start);
    std::string key = list.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    v = v->IsObject() && v->HasMember(key.c_str()) ? &(*v)[key.c_str()] : nullptr;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v && v->IsArray()) {
    for (const auto& e : v->GetArray()) out.push_back(JsonStr(e, "name"));
  }
  return out;
}

// Put has released mu_ by the time the account is added to the storage fake, which creates the key
// that "listKeys" reads.
void FakeAzure::AddStorageAccount(const std::string& name, const std::string& sku, const std::string& location) {
  Put("Microsoft.Storage/storageAccounts/" + name,
      fmt::format(R"({{"location":"{}","sku":{{"name":"{}"}},"properties":{{"provisioningState":"Succeeded"}}}})",
                  location, sku));
  storage_->AddAccount(name);
}

// Does nothing for an absent record. The ETag rises as with a write, so a client that read the
// record before gets 412 if it sends the old one in If-Match.
void FakeAzure::SetProvisioningState(const std::string& path, const std::string& state) {
  base::MutexLock l(mu_);
  auto it = store_.find(base::strings::ToLower(Prefix() + path));
  if (it == store_.end()) return;
  auto doc = ParseJson(it->second.first);
  auto& a = doc.GetAllocator();
  if (!doc.HasMember("properties")) doc.AddMember("properties", Value(rapidjson::kObjectType), a);
  doc["properties"].RemoveMember("provisioningState");
  doc["properties"].AddMember("provisioningState", Value(state.c_str(), a), a);
  it->second = {JsonText(doc), it->second.second + 1};
}

void FakeAzure::TrustClientCertificate(std::string der) {
  base::MutexLock l(mu_);
  client_cert_ = std::move(der);
}

std::set<std::string> FakeAzure::UserAgents() const {
  base::MutexLock l(mu_);
  return user_agents_;
}

std::vector<std::string> FakeAzure::IdentityResources() const {
  base::MutexLock l(mu_);
  return identity_resources_;
}

size_t FakeAzure::Writes() const {
  base::MutexLock l(mu_);
  return writes_;
}

void FakeAzure::OnRequest(std::function<void(std::string_view, std::string_view)> hook) {
  base::MutexLock l(mu_);
  on_request_ = std::move(hook);
}

void FakeAzure::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  auto send = [&](base::http::Response res) { (void)w.Send(std::move(res)); };
  const std::string method(r.msg.method_string());
  std::function<void(std::string_view, std::string_view)> hook;
  {
    // The hook is copied under the lock and called without it, so it may block or call this
    // object's own methods without a deadlock.
    base::MutexLock l(mu_);
    hook = on_request_;
  }
  if (hook) hook(method, r.path);
  if (r.path == "/metadata/v1/InstanceInfo") {
    return send(fakecloud::Json(200, R"({"ID":"_node-0","UD":"0","FD":"1"})"));
  }
  // Must come before the general token branch, whose suffix test matches this path as well. Only
  // accepted requests are recorded.
  if (r.path == "/metadata/identity/oauth2/token") {
    const std::string resource = fakecloud::QueryParam(r.raw_query, "resource");
    if (r.msg["Metadata"] != "true" || resource.empty() || fakecloud::QueryParam(r.raw_query, "api-version").empty()) {
      return send(Error(400, "invalid_request", "the Metadata header, a resource and an api-version are required"));
    }
    {
      base::MutexLock l(mu_);
      user_agents_.insert(std::string(r.msg[base::http::bh::field::user_agent]));
      identity_resources_.push_back(resource);
    }
    return send(fakecloud::Json(200, R"({"access_token":"fake-arm-token","expires_in":"3600","token_type":"Bearer"})"));
  }
  // The part of the path before the suffix, where a tenant stands, is not compared with anything.
  if (r.path.ends_with("/oauth2/token")) {
    base::strings::QueryValues form;
    (void)base::strings::ParseQuery(r.msg.body(), form);
    bool by_cert = false;
    {
      base::MutexLock l(mu_);
      user_agents_.insert(std::string(r.msg[base::http::bh::field::user_agent]));
      // Comparing with a one-element list refuses a parameter that is missing or repeated. A
      // certificate sign-in must carry no secret, and its audience must be the URL that was
      // called. The check runs under the lock because it reads client_cert_.
      by_cert = form["client_assertion_type"] ==
                    std::vector<std::string>{"urn:ietf:params:oauth:client-assertion-type:jwt-bearer"} &&
                form["client_assertion"].size() == 1 && form["client_secret"].empty() &&
                AssertionValid(form["client_assertion"][0], client_cert_, Url() + r.path);
    }
    const bool by_secret = form["client_secret"] == std::vector<std::string>{kClientSecret};
    if (form["client_id"] != std::vector<std::string>{kClientID} || !(by_secret || by_cert) ||
        form["grant_type"] != std::vector<std::string>{"client_credentials"}) {
      return send(Error(401, "invalid_client", "bad client credentials"));
    }
    return send(fakecloud::Json(200, R"({"access_token":"fake-arm-token","expires_in":"3600","token_type":"Bearer"})"));
  }
  // Both ways of signing in hand out this same token, so from here on they cannot be told apart.
  if (r.msg[base::http::bh::field::authorization] != "Bearer fake-arm-token") {
    return send(Error(401, "AuthenticationFailed", "no or wrong bearer token"));
  }
  {
    base::MutexLock l(mu_);
    user_agents_.insert(std::string(r.msg[base::http::bh::field::user_agent]));
  }
  if (fakecloud::QueryParam(r.raw_query, "api-version").empty()) {
    return send(Error(400, "MissingApiVersionParameter", "api-version is required"));
  }
  // Records are kept by the path as sent (names escaped, as in their IDs),
  // dot segments resolved as the front end does.
  std::string raw;
  for (const auto& e : fakecloud::RawPathSegments(r)) raw += "/" + e;
  // Gives the readable name for the record; a malformed escape leaves the segment as sent.
  auto last_name = [](const std::string& path) {
    std::string last = path.substr(path.rfind('/') + 1);
    auto name = base::strings::PathUnescape(last);
    return name.ok() ? *name : last;
  };
  // Lookups ignore case through `key`, while `raw` keeps the client's spelling for the "id" of a
  // stored record.
  const std::string key = base::strings::ToLower(raw);
  // The closing slash leaves out the collection itself, but paths below an account, such as its
  // "listKeys" action, do match.
  const bool is_account = key.find("/microsoft.storage/storageaccounts/") != std::string::npos;
  // Held until the answer is sent, so that the If-Match check and the write after it are one step
  // to other requests.
  base::MutexLock l(mu_);
  if (method == "POST" && is_account && key.ends_with("/listkeys")) {
    // 9 is the length of "/listkeys", leaving the key of the account's record. The name is then
    // read from the record, as the storage fake looks accounts up by exact case and `key` has lost
    // it.
    const std::string account = key.substr(0, key.size() - 9);
    if (!store_.count(account)) return send(Error(404, "ResourceNotFound", "no storage account"));
    const std::string name = JsonStr(ParseJson(store_[account].first), "name");
    return send(fakecloud::Json(200, fmt::format(R"({{"keys":[{{"keyName":"key1","value":"{}","permissions":"Full"}}]}})",
                                                 storage_->Key(name))));
  }
  if (method == "GET" && key.ends_with("/providers/microsoft.storage/storageaccounts")) {
    // Listed by resource group or for the whole subscription.
    const bool whole = key.find("/resourcegroups/") == std::string::npos;
    // Unlike the general collection below, an empty list of accounts is answered with 200 and an
    // empty "value".
    std::string items;
    for (const auto& [k, v] : store_) {
      const bool in = whole ? k.find("/providers/microsoft.storage/storageaccounts/") != std::string::npos
                            : k.starts_with(key + "/");
      // 16 is the length of "storageaccounts/". A further slash after the account's name marks a
      // record nested below it, which is left out.
      if (in && k.find('/', k.rfind("storageaccounts/") + 16) == std::string::npos) {
        items += (items.empty() ? "" : ",") + v.first;
      }
    }
    return send(fakecloud::Json(200, R"({"value":[)" + items + "]}"));
  }
  auto it = store_.find(key);
  // The If-Match test below formats the counter the same way, as in W/"3"; the two must change
  // together.
  auto reply = [&](int status, const std::string& body, int etag) {
    auto res = fakecloud::Json(status, body);
    if (etag > 0) res.set(base::http::bh::field::etag, fmt::format("W/\"{}\"", etag));
    return res;
  };
  if (method == "GET") {
    if (it != store_.end()) return send(reply(200, it->second.first, it->second.second));
    // A collection: the records right below the path.
    std::string items;
    for (const auto& [k, v] : store_) {
      // Direct children only: ".../loadbalancers" lists ".../loadbalancers/c1" but nothing deeper.
      // The search starts past the slash that follows the key.
      if (k.starts_with(key + "/") && k.find('/', key.size() + 1) == std::string::npos) {
        items += (items.empty() ? "" : ",") + v.first;
      }
    }
    if (!items.empty()) return send(fakecloud::Json(200, R"({"value":[)" + items + "]}"));
    return send(Error(404, "ResourceNotFound", "The Resource '" + r.path + "' was not found."));
  }
  std::string if_match(r.msg[base::http::bh::field::if_match]);
  // With If-Match, a missing record is refused like a stale ETag. Without the header the write
  // goes ahead whatever is stored.
  if (!if_match.empty() && (it == store_.end() || if_match != fmt::format("W/\"{}\"", it->second.second))) {
    return send(Error(412, "PreconditionFailed", "The ETag in If-Match does not match the resource's"));
  }
  // Counted once If-Match has passed and before the rest is checked: a DELETE answered 204 and a
  // PUT refused for its body count, a 412 does not.
  ++writes_;
  // Two segments are cut: ".../routetables/t/routes/r1" becomes ".../routetables/t".
  std::string parent = key.substr(0, key.rfind('/'));
  parent = parent.substr(0, parent.rfind('/'));  // the record a child (route) lives in
  if (method == "DELETE") {
    if (it == store_.end()) return send(fakecloud::Json(204, ""));
    // The name has to be read before the erase, which ends the life of the record and of `it`.
    if (is_account) storage_->RemoveAccount(JsonStr(ParseJson(it->second.first), "name"));
    store_.erase(it);
    // A route is kept twice, as its own record and in its table's "routes" list, so it must leave
    // both. A table that is itself called "routes" does not match, since its key has no slash
    // after that name.
    if (key.find("/routetables/") != std::string::npos && key.find("/routes/") != std::string::npos) {
      auto p = store_.find(parent);
      if (p != store_.end()) {
        auto doc = ParseJson(p->second.first);
        if (Value* routes = Member(doc["properties"], "routes")) {
          std::string name = base::strings::ToLower(last_name(raw));
          for (auto e = routes->Begin(); e != routes->End(); ++e) {
            if (base::strings::ToLower(JsonStr(*e, "name")) == name) {
              // Erase invalidates the loop's iterator, so the loop must stop here.
              routes->Erase(e);
              break;
            }
          }
        }
        p->second = {JsonText(doc), p->second.second + 1};
      }
    }
    return send(fakecloud::Json(200, ""));
  }
  if (method != "PUT") return send(Error(405, "MethodNotAllowed", method));
  auto doc = ParseJson(r.msg.body());
  if (!doc.IsObject()) return send(Error(400, "InvalidRequestContent", "the body is not a JSON object"));
  auto& a = doc.GetAllocator();
  // The ID follows the request path whatever the body says, whereas a name in the body is kept.
  doc.RemoveMember("id");
  doc.AddMember("id", Value(raw.c_str(), a), a);
  if (!doc.HasMember("name")) doc.AddMember("name", Value(last_name(raw).c_str(), a), a);
  if (!doc.HasMember("properties")) doc.AddMember("properties", Value(rapidjson::kObjectType), a);
  Value& props = doc["properties"];
  if (key.find("/publicipaddresses/") != std::string::npos && !props.HasMember("ipAddress")) {
    props.AddMember("ipAddress", Value(fmt::format("52.0.0.{}", next_ip_++).c_str(), a), a);
  }
  if (is_account) {
    props.RemoveMember("provisioningState");
    props.AddMember("provisioningState", "Succeeded", a);
    // Writing an existing account again keeps its key, because AddAccount makes one only where
    // none is set.
    storage_->AddAccount(JsonStr(doc, "name"));
  }
  if (key.find("/microsoft.compute/disks/") != std::string::npos) {
    props.RemoveMember("provisioningState");
    props.AddMember("provisioningState", "Succeeded", a);
  }
  if (Value* fes = Member(props, "frontendIPConfigurations")) {
    for (auto& fe : fes->GetArray()) {
      Value* fp = Member(fe, "properties");
      // A "Dynamic" frontend gets an address only if the body brings none; other allocation
      // methods are left as sent.
      if (fp && JsonStr(*fp, "privateIPAllocationMethod") == "Dynamic" && !fp->HasMember("privateIPAddress")) {
        fp->AddMember("privateIPAddress", Value(fmt::format("10.240.1.{}", next_ip_++).c_str(), a), a);
      }
    }
  }
  // A machine keeps what the update did not send.
  if (it != store_.end() && key.find("/virtualmachines/") != std::string::npos) {
    // The stored record is the base and takes just the "dataDisks" list from the body, if there is
    // one; other fields of the body are not applied.
    auto old = ParseJson(it->second.first);
    auto& oa = old.GetAllocator();
    if (Value* sp = Member(props, "storageProfile"); sp && sp->HasMember("dataDisks")) {
      old["properties"]["storageProfile"].RemoveMember("dataDisks");
      // A deep copy into the old document's allocator, since the body's values live in memory
      // owned by the other document.
      old["properties"]["storageProfile"].AddMember("dataDisks", Value((*sp)["dataDisks"], oa), oa);
    }
    // `doc` is now the merged record. The body's tree goes to `old` and dies with this block, so
    // `props` and `a` must not be used after it.
    doc.Swap(old);
  }
  if (key.find("/routetables/") != std::string::npos && key.find("/routes/") != std::string::npos) {
    auto p = store_.find(parent);
    // Refused before anything is stored, so no route exists without a table to hold it at that
    // moment.
    if (p == store_.end()) return send(Error(404, "ResourceNotFound", "no route table"));
    auto table = ParseJson(p->second.first);
    auto& ta = table.GetAllocator();
    if (!table["properties"].HasMember("routes")) table["properties"].AddMember("routes", Value(rapidjson::kArrayType), ta);
    auto& routes = table["properties"]["routes"];
    // A route of the same name, in any case, is replaced: the old entry goes and the new one is
    // put at the end.
    for (auto e = routes.Begin(); e != routes.End(); ++e) {
      if (base::strings::ToLower(JsonStr(*e, "name")) == base::strings::ToLower(JsonStr(doc, "name"))) {
        routes.Erase(e);
        break;
      }
    }
    // Copied, not moved, because `doc` is still to be stored as the route's own record.
    routes.PushBack(Value(doc, ta), ta);
    // The table's ETag rises with its routes, so a write of the table based on an earlier read
    // fails its If-Match.
    p->second = {JsonText(table), p->second.second + 1};
  }
  auto& slot = store_[key];
  slot = {JsonText(doc), slot.second + 1};
  // Inserting into a std::map leaves its iterators valid, end() included, so `it` still tells
  // whether the record existed before: 201 if new, 200 if replaced.
  return send(reply(it == store_.end() ? 201 : 200, slot.first, slot.second));
}

std::string MakePkcs12(bool rsa, const std::string& password, std::string* der) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid for one hour from the system's time, not that of a test's fake clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client-1"), -1, -1, 0);
  // Issuer and subject are the same, which makes it self-signed. Signing comes last because it
  // covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must go back through
  // OPENSSL_free. The PKCS#12 bytes below work the same way.
  unsigned char* d = nullptr;
  int n = i2d_X509(cert.get(), &d);
  *der = std::string(reinterpret_cast<char*>(d), static_cast<size_t>(n));
  OPENSSL_free(d);
  // The zeros leave the encryption, iteration counts and key type to OpenSSL's defaults.
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(password.c_str(), "client", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  unsigned char* out = nullptr;
  n = i2d_PKCS12(p12.get(), &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

}  // namespace unicorv::pkg::cloudprovider::azure::fake

/*
 * Serves file shares and page blobs of many accounts on one port, with the account as the first
 * segment of the path. Serve splits the path, finds the account, compares the Authorization header
 * with the one Expected computes from that account's key, and then picks the share, container or
 * blob operation by "restype", "comp" and method. The methods for tests read and change the same
 * accounts_ map without HTTP or a signature. One mutex guards the map, and Serve holds it from the
 * account lookup to the answer.
 */
#include "pkg/cloudprovider/providers/azure/fake/storage.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/strings/text.h"
#include "base/strings/url.h"

namespace unicorv::pkg::cloudprovider::azure::fake {
namespace {

namespace bh = base::http::bh;

// Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes. 64
// bytes need 4 * 22 + 1 = 89, and the resize to the returned length leaves 88.
std::string B64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n))));
  return out;
}

std::string Unb64(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each "=". An
  // 88-character key ending in "==" decodes to 66 bytes, of which 64 are real.
  out.resize(static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

base::http::Response Xml(int status, const std::string& code) {
  auto res = fakecloud::Reply(status,
                              fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>{}</Code><Message>{}"
                                          "</Message></Error>",
                                          code, code),
                              "application/xml");
  // The code is repeated in a header, so a client can read it without parsing the body.
  res.set("x-ms-error-code", code);
  return res;
}

// What a well-behaved client signed, rebuilt from the request as received.
std::string Expected(const base::http::ServerRequest& r, const std::string& account, const std::string& key) {
  // Lower-case names in a sorted map give the x-ms- headers below the order in which they are
  // signed. If a header is repeated, its last value stands.
  std::map<std::string, std::string> h;
  for (const auto& f : r.msg) h[base::strings::ToLower(std::string(f.name_string()))] = std::string(f.value());
  std::string s = std::string(r.msg.method_string()) + "\n";
  // The order is fixed, and an absent header still adds its empty line; dropping one would shift
  // all that follow and change the signature.
  for (const char* name : {"content-encoding", "content-language", "content-length", "content-md5", "content-type", "date",
                           "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"}) {
    std::string v = h.count(name) ? h[name] : "";
    // A zero length is signed as an empty line.
    if (std::string(name) == "content-length" && v == "0") v = "";
    s += v + "\n";
  }
  for (const auto& [k, v] : h) {
    if (k.rfind("x-ms-", 0) == 0) s += k + ":" + v + "\n";
  }
  // The account appears twice, because the path already starts with it: account "a1" and path
  // "/a1/data" give "/a1/a1/data".
  s += "/" + account + r.path;
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  // Parameters are signed with lower-case names in sorted order, and several values of one name
  // are joined by commas. "restype=container&comp=list" adds the lines "comp:list" and
  // "restype:container", with no line break after the last.
  std::map<std::string, std::string> lowered;
  for (const auto& [k, v] : q) {
    std::string joined;
    for (const auto& one : v) joined += (joined.empty() ? "" : ",") + one;
    lowered[base::strings::ToLower(k)] = joined;
  }
  for (const auto& [k, v] : lowered) s += "\n" + k + ":" + v;
  // The key travels as base64 text, but the HMAC is made with its decoded bytes.
  const std::string raw = Unb64(key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
       mac, &len);
  // The whole header value is returned, so Serve can compare it as one string.
  return "SharedKey " + account + ":" + B64(mac, len);
}

}  // namespace

base::Result<std::unique_ptr<FakeStorage>> FakeStorage::Start(const fakecloud::Pki& pki) {
  std::unique_ptr<FakeStorage> f(new FakeStorage());
  // The handler outlives the local unique_ptr, so it captures the object's address, which the move
  // on return does not change.
  FakeStorage* raw = f.get();
  UNICORV_ASSIGN_OR_RETURN(f->server_, fakecloud::Server::Start(pki, [raw](auto& r, auto& w) { raw->Serve(r, w); }));
  return f;
}

std::string FakeStorage::AddAccount(const std::string& account) {
  base::MutexLock l(mu_);
  auto& a = accounts_[account];
  // An empty key marks an account that is new, or one that PutBlob or SetLease created without a
  // key. Otherwise the existing key is returned, so adding an account twice is harmless to clients
  // that hold it.
  if (a.key.empty()) {
    unsigned char bytes[64];
    RAND_bytes(bytes, sizeof bytes);
    a.key = B64(bytes, sizeof bytes);
  }
  return a.key;
}

void FakeStorage::RemoveAccount(const std::string& account) {
  base::MutexLock l(mu_);
  // The account's shares and containers go with it; adding the name again starts empty with a new
  // key.
  accounts_.erase(account);
}

bool FakeStorage::HasAccount(const std::string& account) const {
  base::MutexLock l(mu_);
  return accounts_.count(account) > 0;
}

std::string FakeStorage::Key(const std::string& account) const {
  base::MutexLock l(mu_);
  auto it = accounts_.find(account);
  return it == accounts_.end() ? "" : it->second.key;
}

int FakeStorage::ShareQuota(const std::string& account, const std::string& share) const {
  base::MutexLock l(mu_);
  auto it = accounts_.find(account);
  // -1 stands for an unknown account as well as an unknown share; a real quota is at least 1.
  if (it == accounts_.end() || !it->second.shares.count(share)) return -1;
  return it->second.shares.at(share);
}

std::vector<std::string> FakeStorage::Blobs(const std::string& account, const std::string& container) const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  auto it = accounts_.find(account);
  if (it == accounts_.end() || !it->second.containers.count(container)) return out;
  for (const auto& [name, _] : it->second.containers.at(container)) out.push_back(name);
  return out;
}

FakeBlob FakeStorage::Blob(const std::string& account, const std::string& container, const std::string& blob) const {
  base::MutexLock l(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end() || !it->second.containers.count(container)) return {};
  const auto& c = it->second.containers.at(container);
  auto b = c.find(blob);
  // Returns a copy, so later requests do not change what the caller holds. An absent blob looks
  // like a default FakeBlob.
  return b == c.end() ? FakeBlob{} : b->second;
}

void FakeStorage::PutBlob(const std::string& account, const std::string& container, const std::string& blob) {
  base::MutexLock l(mu_);
  // Creates the account, container and blob if they are missing. 512 is one page, the unit that
  // Serve demands for blob lengths.
  accounts_[account].containers[container][blob].length = 512;
}

void FakeStorage::SetLease(const std::string& account, const std::string& container, const std::string& blob,
                           bool leased) {
  base::MutexLock l(mu_);
  // Like PutBlob, this creates whatever is missing on the way. No request handled by Serve sets a
  // lease, so tests set it here.
  accounts_[account].containers[container][blob].leased = leased;
}

void FakeStorage::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  auto send = [&](base::http::Response res) { (void)w.Send(std::move(res)); };
  const std::string method(r.msg.method_string());
  std::vector<std::string> parts;
  // A trailing slash gives an empty last part: "/a/b/" splits into "a", "b" and "", which is no
  // longer the two parts that shares and containers need.
  for (size_t at = 1; at <= r.path.size();) {
    size_t slash = r.path.find('/', at);
    if (slash == std::string::npos) slash = r.path.size();
    parts.push_back(r.path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return send(Xml(400, "InvalidUri"));
  const std::string restype = fakecloud::QueryParam(r.raw_query, "restype");
  const std::string comp = fakecloud::QueryParam(r.raw_query, "comp");
  base::MutexLock l(mu_);
  auto acct = accounts_.find(parts[0]);
  if (acct == accounts_.end()) return send(Xml(404, "ResourceNotFound"));
  // Checked before any share, container or blob is looked up, so a badly signed request gets 403
  // whether or not its target exists.
  if (r.msg[bh::field::authorization] != Expected(r, parts[0], acct->second.key) || r.msg["x-ms-version"].empty() ||
      r.msg["x-ms-date"].empty()) {
    return send(Xml(403, "AuthenticationFailed"));
  }
  Account& a = acct->second;
  if (restype == "share" && parts.size() == 2) {
    auto share = a.shares.find(parts[1]);
    if (method == "PUT" && comp.empty()) {
      if (share != a.shares.end()) return send(Xml(409, "ShareAlreadyExists"));
      // A new share starts at the highest quota that the "properties" call below accepts.
      a.shares[parts[1]] = 5120;
      return send(fakecloud::Reply(201, "", "application/xml"));
    }
    // Creation is done with above, so from here on `share` points to an existing share.
    if (share == a.shares.end()) return send(Xml(404, "ShareNotFound"));
    if (method == "PUT" && comp == "properties") {
      const std::string quota(r.msg["x-ms-share-quota"]);
      if (quota.empty() || quota.find_first_not_of("0123456789") != std::string::npos || std::stoi(quota) < 1 ||
          std::stoi(quota) > 5120) {
        return send(Xml(400, "InvalidHeaderValue"));
      }
      share->second = std::stoi(quota);
      return send(fakecloud::Reply(200, "", "application/xml"));
    }
    if (method == "GET" && comp.empty()) {  // the share's properties
      auto res = fakecloud::Reply(200, "", "application/xml");
      res.set("x-ms-share-quota", std::to_string(share->second));
      return send(std::move(res));
    }
    if (method == "DELETE") {
      a.shares.erase(share);
      return send(fakecloud::Reply(202, "", "application/xml"));
    }
    return send(Xml(405, "UnsupportedHttpVerb"));
  }
  if (restype == "container" && parts.size() == 2) {
    auto c = a.containers.find(parts[1]);
    if (method == "PUT") {
      if (c != a.containers.end()) return send(Xml(409, "ContainerAlreadyExists"));
      // The bare operator[] is what creates the empty container.
      a.containers[parts[1]];
      return send(fakecloud::Reply(201, "", "application/xml"));
    }
    if (c == a.containers.end()) return send(Xml(404, "ContainerNotFound"));
    if (method == "GET" && comp == "list") {
      std::string blobs;
      for (const auto& [name, _] : c->second) blobs += "<Blob><Name>" + name + "</Name></Blob>";
      // The empty NextMarker tells the client that the listing is complete in one answer.
      return send(fakecloud::Reply(200, "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>" + blobs +
                                            "</Blobs><NextMarker/></EnumerationResults>",
                                   "application/xml"));
    }
    return send(Xml(405, "UnsupportedHttpVerb"));
  }
  // What remains is a blob, named by exactly account, container and blob; a blob name with an
  // unescaped slash in it would make more parts and is refused.
  if (parts.size() != 3) return send(Xml(400, "InvalidUri"));
  auto c = a.containers.find(parts[1]);
  if (c == a.containers.end()) return send(Xml(404, "ContainerNotFound"));
  auto b = c->second.find(parts[2]);
  if (method == "PUT" && comp.empty()) {
    const std::string length(r.msg["x-ms-blob-content-length"]);
    if (r.msg["x-ms-blob-type"] != "PageBlob" || length.empty() || std::stoull(length) % 512 != 0) {
      return send(Xml(400, "InvalidHeaderValue"));
    }
    // A leased blob cannot be overwritten. One without a lease is replaced whole: its old pages
    // and metadata are gone.
    if (b != c->second.end() && b->second.leased) return send(Xml(412, "LeaseIdMissing"));
    FakeBlob blob;
    blob.length = std::stoull(length);
    for (const auto& f : r.msg) {
      std::string name = base::strings::ToLower(std::string(f.name_string()));
      // 10 is the length of "x-ms-meta-"; the rest, in lower case, is the metadata name.
      if (name.rfind("x-ms-meta-", 0) == 0) blob.metadata[name.substr(10)] = std::string(f.value());
    }
    c->second[parts[2]] = std::move(blob);
    return send(fakecloud::Reply(201, "", "application/xml"));
  }
  // Comes after creation, the one blob operation that may start without an existing blob.
  if (b == c->second.end()) return send(Xml(404, "BlobNotFound"));
  if (method == "PUT" && comp == "page") {
    uint64_t first = 0, last = 0;
    // The range includes both ends and must cover whole pages within the blob: "bytes=512-1023"
    // fits a blob of 1024 bytes and needs a body of 1023 - 512 + 1 = 512 bytes.
    if (std::sscanf(std::string(r.msg["x-ms-range"]).c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first % 512 != 0 ||
        (last + 1) % 512 != 0 || last < first || last >= b->second.length || r.msg["x-ms-page-write"] != "update" ||
        r.msg.body().size() != last - first + 1) {
      return send(Xml(416, "InvalidPageRange"));
    }
    // Stored by the offset of its first byte, so a second write at the same offset replaces the
    // first.
    b->second.pages[first] = r.msg.body();
    return send(fakecloud::Reply(201, "", "application/xml"));
  }
  if (method == "DELETE") {
    // The lease protects the blob from deletion as it does from being overwritten.
    if (b->second.leased) return send(Xml(412, "LeaseIdMissing"));
    c->second.erase(b);
    return send(fakecloud::Reply(202, "", "application/xml"));
  }
  return send(Xml(405, "UnsupportedHttpVerb"));
}

}  // namespace unicorv::pkg::cloudprovider::azure::fake

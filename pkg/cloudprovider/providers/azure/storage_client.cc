/*
 * Builds, signs and sends one storage request per call to Do, and turns the answer into a body or
 * an error. Do completes the headers, has SharedKeyStringToSign lay out the text and SharedKeySign
 * sign it, then sends the request. What is signed and what is sent must agree, since the service
 * computes the signature again from what it receives. The request is taken by value, so Do can add
 * headers and move the body out without touching the caller's copy.
 */
#include "pkg/cloudprovider/providers/azure/storage_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "base/http/deadline.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

namespace bh = base::http::bh;

std::string Header(const std::map<std::string, std::string>& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "" : it->second;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The <Code> of the service's XML error body, or "".
std::string ErrorCode(const std::string& body) {
  static const std::regex re("<Code>([^<]*)</Code>");
  std::smatch m;
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

}  // namespace

// A standard header adds its value without its name, so its place in the list identifies it and an
// absent one still needs its blank line. A PUT with none of them set starts with "PUT" and twelve
// newlines.
std::string SharedKeyStringToSign(const std::string& method, const std::map<std::string, std::string>& headers,
                                  const std::string& account, const std::string& resource_path,
                                  const std::map<std::string, std::string>& query) {
  std::string out = method + "\n";
  for (const char* h : {"content-encoding", "content-language", "content-length", "content-md5", "content-type", "date",
                        "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"}) {
    std::string v = Header(headers, h);
    // An empty body is signed as a blank length, though Do sets the header to "0".
    if (std::string_view(h) == "content-length" && v == "0") v.clear();
    out += v + "\n";
  }
  for (const auto& [name, value] : headers) {  // sorted by name
    if (name.starts_with("x-ms-")) out += name + ":" + value + "\n";
  }
  // With a path-style endpoint the path already starts with the account, which then appears twice:
  // "/acct/acct/share1".
  out += "/" + account + resource_path;
  // Lower-casing can change the order of the names, so a second map sorts them again.
  std::map<std::string, std::string> q;
  for (const auto& [k, v] : query) q[base::strings::ToLower(k)] = v;
  for (const auto& [k, v] : q) out += "\n" + k + ":" + v;
  return out;
}

base::Result<std::string> SharedKeySign(const std::string& key, const std::string& text) {
  std::string raw(key.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size()));
  if (n < 0 || key.empty() || key.size() % 4 != 0) return base::InvalidArgument("the storage account key is not base64");
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" decodes to 3, and taking off 1 leaves the
  // real 2.
  size_t pad = key.ends_with("==") ? 2 : key.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<size_t>(n) - pad);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: a
  // 32-byte MAC needs 44 + 1. The resize below drops the NUL.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<size_t>(m));
  return out;
}

StorageClient::StorageClient(std::string account, std::string key, std::string suffix, std::string endpoint,
                             const std::string& ca_file, std::chrono::nanoseconds timeout)
    : account_(std::move(account)), key_(std::move(key)), suffix_(std::move(suffix)), endpoint_(std::move(endpoint)),
      timeout_(timeout), client_(ClientOptionsFor(ca_file)) {}

base::Result<StorageAnswer> StorageClient::Do(StorageRequest req) {
  std::string base, path = req.path;
  if (endpoint_.empty()) {
    base = fmt::format("https://{}.{}.{}", account_, req.service, suffix_);
  } else {
    base = endpoint_;
    while (base.ends_with("/")) base.pop_back();
    path = "/" + account_ + req.path;
  }
  // These are set before signing because the signature covers them; values the caller gave under
  // the same names are replaced.
  req.headers["x-ms-date"] = HttpDate();
  req.headers["x-ms-version"] = kStorageAPIVersion;
  req.headers["content-length"] = std::to_string(req.body.size());
  UNICORV_ASSIGN_OR_RETURN(
      auto sig, SharedKeySign(key_, SharedKeyStringToSign(req.method, req.headers, account_, path, req.query)));
  std::string url = base + path;
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    // The URL carries the escaped form, while the signature was made over the plain names and
    // values.
    url += sep + base::strings::QueryEscape(k) + "=" + base::strings::QueryEscape(v);
    sep = '&';
  }
  base::http::Request r{bh::string_to_verb(req.method), "/", 11};
  for (const auto& [k, v] : req.headers) {
    // prepare_payload sets Content-Length from the body, so the entry made for signing is left
    // out.
    if (k != "content-length") r.set(k, v);
  }
  r.set(bh::field::authorization, "SharedKey " + account_ + ":" + sig);
  r.body() = std::move(req.body);
  r.prepare_payload();
  UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(client_, url, std::move(r), timeout_));
  const int status = res.result_int();
  if (status < 200 || status > 299) {
    std::string code = ErrorCode(res.body());
    // When the body yields no code, as with an empty one, the response header is the fallback.
    if (code.empty()) code = std::string(res["x-ms-error-code"]);
    return MakeApiError(ApiError{status, fmt::format("{} {}: {}: HTTP {}", req.method, req.path, code, status), {code}});
  }
  return StorageAnswer{status, std::move(res.body())};
}

}  // namespace unicorv::pkg::cloudprovider::azure

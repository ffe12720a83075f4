// What a request's method, path and query say it is: a resource request
// (group, version, namespace, resource, subresource, name, verb) or any other
// path. Made once per request by the request-information filter, read-only
// afterwards and shared through the request context.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::base::http {
struct ServerRequest;
}

namespace unicorv::server::endpoints::request {

struct RequestInfo {
  bool IsResourceRequest = false;
  std::string Path;  // the decoded URL path, unchanged
  // A resource request: get, list, watch, create, update, patch, delete,
  // deletecollection, proxy, redirect, or "" for another method; any other
  // request: the HTTP method in lower case.
  std::string Verb;
  std::string APIPrefix;  // "api" or "apis" when the path starts with one
  std::string APIGroup;
  std::string APIVersion;
  std::string Namespace;
  std::string Resource;
  std::string Subresource;
  std::string Name;
  // The path segments from the resource on, beyond the subresource too.
  std::vector<std::string> Parts;
  // A list or watch: the "fieldSelector" query value as sent (authorizers
  // that grant narrowed collections read it).
  std::string FieldSelector;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

// Whether a nameless GET with this query is a watch: the first "watch"
// value, lower-cased, is neither empty nor "0" nor "false". The list
// handler watches by this same rule, so that what is served is what the
// request information (and so the authorizer) called the request.
bool WatchRequested(std::string_view raw_query);

// The one error of the parser: a special verb ("watch", "proxy", "redirect")
// with nothing after it to name a resource.
inline constexpr base::ErrorKind kUnresolvableURL{base::Code::kInvalidArgument,
                                                  "unable to determine kind and namespace from url"};

// Parses requests into RequestInfo records. Built once by the server
// configuration; read-only afterwards, so any thread may use it.
struct RequestInfoFactory {
  // Prefixes under which resources live, without slashes ("api", "apis").
  std::set<std::string, std::less<>> APIPrefixes{"api", "apis"};
  // The prefixes whose paths carry no group segment.
  std::set<std::string, std::less<>> GrouplessAPIPrefixes{"api"};

  bool operator==(const RequestInfoFactory&) const = default;

  // Fills `out` (also when it fails: then partly) from the request's method,
  // decoded path and query. The only failure is kUnresolvableURL, whose
  // message names the URL as the client sent it.
  base::Status NewRequestInfo(const base::http::ServerRequest& req, RequestInfo& out) const;
  // The same from the parts: `url` is only named in the error.
  base::Status Parse(std::string_view method, std::string_view path, std::string_view raw_query,
                     std::string_view url, RequestInfo& out) const;
};

}  // namespace unicorv::server::endpoints::request

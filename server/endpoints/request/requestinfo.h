// What a request's method, path and query say it is: a resource request
// (group, version, namespace, resource, subresource, name, verb) or any other
// path. Made once per request by the request-information filter, read-only
// afterwards and shared through the request context.
#pragma once

#include <string>
#include <vector>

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
};

}  // namespace unicorv::server::endpoints::request

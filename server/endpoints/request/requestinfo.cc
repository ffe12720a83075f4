/*
 * Turns a method, path and query into a RequestInfo by walking the path's segments from left to
 * right: prefix, group, version, an optional special verb, an optional namespace, then the
 * resource parts. An index moves past each segment as it is used, and each early return leaves
 * filled what was read so far. The verb is first guessed from the method or path and corrected at
 * the end, once it is known whether the request names an object.
 */
#include "server/endpoints/request/requestinfo.h"

#include "base/http/http.h"
#include "base/strings/text.h"
#include "base/strings/url.h"

namespace unicorv::server::endpoints::request {

namespace {

bool IsSpecialVerb(std::string_view s) { return s == "proxy" || s == "redirect" || s == "watch"; }
bool IsVerbWithoutSubresources(std::string_view s) { return s == "proxy" || s == "redirect"; }
bool IsNamespaceSubresource(std::string_view s) { return s == "status" || s == "finalize"; }

// Leading and trailing slashes dropped; two slashes in a row keep the empty
// segment between them. Views of `path`.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // Makes "/api/v1/pods/" and "/api/v1/pods" give the same three segments, while "/" gives none.
  std::string_view trimmed = base::strings::Trim(path, "/");
  if (trimmed.empty()) return {};
  return base::strings::Split(trimmed, '/');
}

// Matches upper-case methods only: "get" and "OPTIONS" both give "".
std::string VerbOfMethod(std::string_view method) {
  if (method == "POST") return "create";
  if (method == "GET" || method == "HEAD") return "get";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return "delete";
  return "";
}

std::string FirstQueryValue(std::string_view raw_query, const std::string& key) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(raw_query, q);
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

bool WatchRequested(std::string_view raw_query) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(raw_query, q);
  auto it = q.find("watch");
  if (it == q.end() || it->second.empty()) return false;
  std::string v = base::strings::ToLower(it->second.front());
  return !(v.empty() || v == "0" || v == "false");
}

base::Status RequestInfoFactory::NewRequestInfo(const base::http::ServerRequest& req,
                                                RequestInfo& out) const {
  auto method = req.msg.method_string();
  auto target = req.msg.target();
  return Parse(std::string_view(method.data(), method.size()), req.path, req.raw_query,
               std::string_view(target.data(), target.size()), out);
}

base::Status RequestInfoFactory::Parse(std::string_view method, std::string_view path,
                                       std::string_view raw_query, std::string_view url,
                                       RequestInfo& out) const {
  // Clears a reused record first; path and verb are then set before any return, so a request that
  // is no resource request still has both.
  out = RequestInfo{};
  out.Path = std::string(path);
  out.Verb = base::strings::ToLower(method);

  const std::vector<std::string_view> segs = SplitPath(path);
  // The size check comes first because it also guards segs[0]. "/api/v1" has two segments and
  // stops here with no prefix recorded.
  if (segs.size() < 3 || !APIPrefixes.contains(segs[0])) return base::OkStatus();
  size_t at = 0;
  auto left = [&] { return segs.size() - at; };

  out.APIPrefix = segs[at++];
  if (!GrouplessAPIPrefixes.contains(out.APIPrefix)) {
    // Group, version and resource must all remain: "/apis/extensions/v1beta1" has two segments
    // left and ends as a non-resource request, with only its prefix set.
    if (left() < 3) return base::OkStatus();
    out.APIGroup = segs[at++];
  }

  out.IsResourceRequest = true;
  out.APIVersion = segs[at++];

  if (left() > 0 && IsSpecialVerb(segs[at])) {
    if (left() < 2) {
      return base::Status(kUnresolvableURL,
                          "unable to determine kind and namespace from url, " + std::string(url));
    }
    out.Verb = segs[at++];
  } else {
    out.Verb = VerbOfMethod(method);
  }

  if (left() > 0 && segs[at] == "namespaces") {
    if (left() > 1) {
      out.Namespace = segs[at + 1];
      // namespaces/{name}/status and .../finalize address the namespace itself.
      if (left() > 2 && !IsNamespaceSubresource(segs[at + 2])) at += 2;
    }
  }

  out.Parts.assign(segs.begin() + static_cast<std::ptrdiff_t>(at), segs.end());
  const auto& p = out.Parts;
  // After proxy or redirect, what follows the name is no subresource: pods/foo/bar gives Name
  // "foo" and an empty Subresource, and "bar" is found in Parts only.
  if (p.size() >= 3 && !IsVerbWithoutSubresources(out.Verb)) {
    out.Subresource = p[2];
    out.Name = p[1];
    out.Resource = p[0];
  } else if (p.size() >= 2) {
    out.Name = p[1];
    out.Resource = p[0];
  } else if (p.size() == 1) {
    out.Resource = p[0];
  }

  // Has to run before the selector is read, since the next line tests for the "list" or "watch"
  // set here.
  if (out.Name.empty() && out.Verb == "get") out.Verb = WatchRequested(raw_query) ? "watch" : "list";
  if (out.Verb == "list" || out.Verb == "watch") out.FieldSelector = FirstQueryValue(raw_query, "fieldSelector");
  if (out.Name.empty() && out.Verb == "delete") out.Verb = "deletecollection";
  return base::OkStatus();
}

}  // namespace unicorv::server::endpoints::request

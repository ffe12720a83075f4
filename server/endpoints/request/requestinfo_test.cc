/*
 * Checks the parser mostly through tables of method and target, each row sent through the same
 * request building a server would use, so that percent-decoding and the split at the question mark
 * are covered too. The main table compares whole records, which also catches a field filled by
 * mistake. The remaining tests cover the field selector, the one parse error, and a factory with
 * other prefixes, which calls Parse directly.
 */
#include "server/endpoints/request/requestinfo.h"

#include <gtest/gtest.h>

#include "base/http/http.h"

namespace unicorv::server::endpoints::request {
namespace {

namespace http = base::http;

// One row of the main table, with the expected fields in the order of the initializers. Rows may
// stop early: what they leave out is empty, which is how the non-resource rows state that no
// group, name or parts are expected.
struct Case {
  std::string method, target;
  bool resource;
  std::string verb, prefix, group, version, ns, res, sub, name;
  std::vector<std::string> parts;
};

// Uses a factory with the default prefixes. The status is handed back rather than checked, because
// one test expects it to be an error and still looks at the record.
RequestInfo ParseTarget(const std::string& method, const std::string& target, base::Status* st) {
  http::Request msg;
  msg.method_string(method);
  msg.target(target);
  auto r = http::MakeServerRequest(std::move(msg));
  EXPECT_TRUE(r.ok()) << target;
  RequestInfo info;
  *st = RequestInfoFactory{}.NewRequestInfo(*r, info);
  return info;
}

// The field selector travels with lists and watches only.
TEST(RequestInfoTest, FieldSelectorOfCollectionReads) {
  // Rows hold the target as sent and the selector wanted, where %3D has become "=". The second row
  // sends two selectors and the first one wins. A GET that names an object and a DELETE of a
  // collection both carry a selector in the query, yet must report none.
  struct Sel {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/api/v1/pods?fieldSelector=spec.nodeName%3Dn1", "spec.nodeName=n1"},
      {"GET", "/api/v1/pods?watch=1&fieldSelector=spec.nodeName%3Dn1&fieldSelector=x%3Dy", "spec.nodeName=n1"},
      {"GET", "/api/v1/nodes", ""},
      {"GET", "/api/v1/nodes/n1?fieldSelector=metadata.name%3Dn2", ""},
      {"DELETE", "/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn1", ""},
  };
  for (const auto& c : cases) {
    base::Status st;
    RequestInfo info = ParseTarget(c.method, c.target, &st);
    ASSERT_TRUE(st.ok()) << c.target;
    EXPECT_EQ(info.FieldSelector, c.want) << c.method << " " << c.target;
  }
}

// Rows worth knowing before changing the parser: with watch=false&watch=true the first value
// decides, so the verb is "list". DELETE on /api/v1/watch/pods stays "watch", since a verb in the
// path beats the method. In nodes/foo/proxy/bar the word "proxy" comes after the resource, so it
// is a subresource and the verb is "get". With "/api/v1//pods" the empty segment takes the
// resource's place and "pods" becomes the name, which is why the verb stays "get" instead of
// turning into "list".
TEST(RequestInfoTest, ParsesPathsMethodsAndQueries) {
  const std::vector<Case> cases = {
      {"GET", "/healthz", false, "get"},
      {"POST", "/healthz", false, "post"},
      {"GET", "/", false, "get"},
      {"GET", "/api", false, "get"},
      {"GET", "/api/v1", false, "get"},
      {"GET", "/apis/extensions/v1beta1", false, "get", "apis"},
      {"GET", "/foo/v1/pods", false, "get"},
      {"GET", "/api/v1/namespaces", true, "list", "api", "", "v1", "", "namespaces", "", "", {"namespaces"}},
      {"GET", "/api/v1/namespaces/default", true, "get", "api", "", "v1", "default", "namespaces", "", "default",
       {"namespaces", "default"}},
      {"PUT", "/api/v1/namespaces/default/finalize", true, "update", "api", "", "v1", "default", "namespaces",
       "finalize", "default", {"namespaces", "default", "finalize"}},
      {"PUT", "/api/v1/namespaces/default/status", true, "update", "api", "", "v1", "default", "namespaces",
       "status", "default", {"namespaces", "default", "status"}},
      {"GET", "/api/v1/namespaces/default/pods", true, "list", "api", "", "v1", "default", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/namespaces/default/pods/", true, "list", "api", "", "v1", "default", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/namespaces/default/pods?watch=true", true, "watch", "api", "", "v1", "default", "pods", "",
       "", {"pods"}},
      {"GET", "/api/v1/namespaces/default/pods?watch=FALSE", true, "list", "api", "", "v1", "default", "pods", "",
       "", {"pods"}},
      {"GET", "/api/v1/pods?watch=1", true, "watch", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/pods?watch=yes", true, "watch", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/pods?watch=TRUE", true, "watch", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/pods?watch=0", true, "list", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/pods?watch=False", true, "list", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/pods?watch=", true, "list", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/pods?watch=false&watch=true", true, "list", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"HEAD", "/api/v1/namespaces/default/pods/foo", true, "get", "api", "", "v1", "default", "pods", "", "foo",
       {"pods", "foo"}},
      {"GET", "/api/v1/namespaces/default/pods/foo/log", true, "get", "api", "", "v1", "default", "pods", "log",
       "foo", {"pods", "foo", "log"}},
      {"GET", "/api/v1/watch/namespaces/default/pods", true, "watch", "api", "", "v1", "default", "pods", "", "",
       {"pods"}},
      {"DELETE", "/api/v1/watch/pods", true, "watch", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"GET", "/api/v1/proxy/namespaces/default/pods/foo/bar", true, "proxy", "api", "", "v1", "default", "pods",
       "", "foo", {"pods", "foo", "bar"}},
      {"GET", "/api/v1/redirect/namespaces/default/pods/foo/bar", true, "redirect", "api", "", "v1", "default",
       "pods", "", "foo", {"pods", "foo", "bar"}},
      {"GET", "/api/v1/nodes/foo/proxy/bar", true, "get", "api", "", "v1", "", "nodes", "proxy", "foo",
       {"nodes", "foo", "proxy", "bar"}},
      {"POST", "/apis/extensions/v1beta1/namespaces/other/deployments", true, "create", "apis", "extensions",
       "v1beta1", "other", "deployments", "", "", {"deployments"}},
      {"DELETE", "/apis/extensions/v1beta1/namespaces/other/deployments", true, "deletecollection", "apis",
       "extensions", "v1beta1", "other", "deployments", "", "", {"deployments"}},
      {"DELETE", "/apis/extensions/v1beta1/namespaces/other/deployments/d", true, "delete", "apis", "extensions",
       "v1beta1", "other", "deployments", "", "d", {"deployments", "d"}},
      {"PATCH", "/apis/extensions/v1beta1/namespaces/other/deployments/d/scale", true, "patch", "apis",
       "extensions", "v1beta1", "other", "deployments", "scale", "d", {"deployments", "d", "scale"}},
      {"OPTIONS", "/api/v1/pods", true, "", "api", "", "v1", "", "pods", "", "", {"pods"}},
      {"get", "/api/v1/pods", true, "", "api", "", "v1", "", "pods", "", "", {"pods"}},
      // Two slashes in a row keep the empty segment between them.
      {"GET", "/api/v1//pods", true, "get", "api", "", "v1", "", "", "", "pods", {"", "pods"}},
  };
  for (const Case& c : cases) {
    // Names the row in every failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.method + " " + c.target);
    base::Status st;
    RequestInfo got = ParseTarget(c.method, c.target, &st);
    ASSERT_TRUE(st.ok()) << st.message();
    RequestInfo want;
    want.IsResourceRequest = c.resource;
    // No target in this table holds a percent escape, so the raw text before the query equals the
    // decoded path. Without a question mark, find gives npos and substr takes the whole target.
    want.Path = c.target.substr(0, c.target.find('?'));
    want.Verb = c.verb;
    want.APIPrefix = c.prefix;
    want.APIGroup = c.group;
    want.APIVersion = c.version;
    want.Namespace = c.ns;
    want.Resource = c.res;
    want.Subresource = c.sub;
    want.Name = c.name;
    want.Parts = c.parts;
    // Compares FieldSelector as well: it is left empty in the wanted record because no row sends
    // one.
    EXPECT_EQ(got, want);
  }
}

TEST(RequestInfoTest, SpecialVerbWithoutResourceFailsWithTheURL) {
  // In each target the special verb is the last segment: the slash after "proxy" is trimmed and
  // the query after "redirect" is not part of the path. The third has a group, so its verb is
  // reached one segment later.
  for (std::string target : {"/api/v1/watch", "/api/v1/proxy/", "/apis/apps/v1/redirect?x=1"}) {
    base::Status st;
    RequestInfo got = ParseTarget("GET", target, &st);
    EXPECT_TRUE(base::Is(st, kUnresolvableURL)) << target;
    // The URL in the message is the target as sent, with its trailing slash or query.
    EXPECT_EQ(st.message(), "unable to determine kind and namespace from url, " + target);
    // Partly filled: the prefix and version were read before the failure.
    EXPECT_TRUE(got.IsResourceRequest);
    EXPECT_FALSE(got.APIVersion.empty());
  }
}

TEST(RequestInfoTest, DecodedPathIsKeptAndCustomPrefixesApply) {
  RequestInfoFactory f;
  f.APIPrefixes = {"api", "apis", "legacy"};
  // "legacy" has to be in both sets. If it were only in APIPrefixes, "v1" would be taken for the
  // group and "namespaces" for the version, leaving "a b" as the resource.
  f.GrouplessAPIPrefixes = {"api", "legacy"};
  RequestInfo info;
  // Parse takes the path already decoded, so the space belongs to the namespace segment. The
  // escaped URL would only show up in an error.
  ASSERT_TRUE(f.Parse("GET", "/legacy/v1/namespaces/a b/pods/x", "", "/legacy/v1/namespaces/a%20b/pods/x",
                      info).ok());
  EXPECT_TRUE(info.IsResourceRequest);
  EXPECT_EQ(info.Path, "/legacy/v1/namespaces/a b/pods/x");
  EXPECT_EQ(info.Namespace, "a b");
  EXPECT_EQ(info.Name, "x");
}

}  // namespace
}  // namespace unicorv::server::endpoints::request

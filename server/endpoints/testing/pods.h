// Fixtures for handler tests: the route scope of namespaced pods in the core
// group over the real core scheme and codecs, a fake pod storage, and
// requests as the server would hand them over.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "pkg/api/types.h"
#include "server/endpoints/handlers/rest.h"
#include "server/endpoints/testing/fake_storage.h"

namespace unicorv::server::endpoints::testing {

// The scope of /api/v1/namespaces/{namespace}/pods[/{name}[/...]]; request
// information comes from parsing the request itself.
handlers::RequestScope PodScope();
std::shared_ptr<FakeStorage> PodStorage();
ObjectPtr MakePod(const std::string& name, const std::string& ns = "");

struct Req {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string content_type;
  std::string accept;
};
base::http::ServerRequest MakeRequest(const Req& r);

}  // namespace unicorv::server::endpoints::testing

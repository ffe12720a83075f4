// The deprecated proxy routes of a group version
// (/api/v1/proxy/namespaces/ns/pods/name/some/path): the object's location
// comes from its storage's Redirector, the request is forwarded there.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/endpoints/request/mapper.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::endpoints::handlers {

struct ProxyHandler {
  std::string Prefix;  // the group version's path and "/proxy/"
  std::map<std::string, std::shared_ptr<registry::rest::Storage>> Storage;
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> Serializer;
  std::shared_ptr<request::RequestContextMapper> Mapper;

  void ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const;
};

// The location path with the remainder after it, one "/" between them.
std::string JoinLocationPath(std::string path, std::string_view remainder);

}  // namespace unicorv::server::endpoints::handlers

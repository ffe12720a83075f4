/*
 * Builds the environment's proxy chooser once and returns a closure that parses the given URL,
 * asks the chooser and turns its optional answer into text; errors from either step reach the
 * caller.
 */
#include "machinery/util/net/proxy_url.h"

#include "machinery/util/net/http.h"
#include "machinery/util/net/url.h"

namespace unicorv::machinery::util::net {

std::function<base::Result<std::string>(std::string_view url)> EnvironmentProxyForURL() {
  ProxyFunc choose = NewProxierWithNoProxyCIDR(ProxyFromEnvironment());
  return [choose](std::string_view url) -> base::Result<std::string> {
    Request req;
    UNICORV_ASSIGN_OR_RETURN(req.url, ParseUrl(url));
    UNICORV_ASSIGN_OR_RETURN(std::optional<Url> proxy, (*choose)(req));
    return proxy ? proxy->String() : std::string();
  };
}

}  // namespace unicorv::machinery::util::net

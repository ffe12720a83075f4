/*
 * Joins a namespace and a name into a service account's user name and takes such a name apart
 * again. Splitting is the stricter side: MakeUsername checks nothing, so its output splits only if
 * both parts are valid.
 */
#include "server/authentication/serviceaccount/util.h"

#include "machinery/util/validation/validation.h"

namespace unicorv::server::authentication::serviceaccount {

namespace {
// Built on first use and never freed, so the text exists when the constant below is initialised
// and lasts until the process ends.
const std::string& InvalidUsernameText() {
  static const std::string& text =
      *new std::string("Username must be in the form " + MakeUsername("namespace", "name"));
  return text;
}
}  // namespace

const base::ErrorKind kErrInvalidUsername{base::Code::kInvalidArgument, InvalidUsernameText()};

std::string MakeUsername(std::string_view ns, std::string_view name) {
  std::string out(kServiceAccountUsernamePrefix);
  out.append(ns).append(":").append(name);
  return out;
}

base::Result<Split> SplitUsername(std::string_view username) {
  const base::Status invalid(kErrInvalidUsername);
  if (!username.starts_with(kServiceAccountUsernamePrefix)) return invalid;
  std::string_view rest = username.substr(kServiceAccountUsernamePrefix.size());
  size_t colon = rest.find(':');
  // Exactly one colon may follow the prefix: "ns1:builder" splits at 3, while "ns1:builder:extra"
  // is refused.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return invalid;
  }
  std::string_view ns = rest.substr(0, colon);
  std::string_view name = rest.substr(colon + 1);
  if (!machinery::util::validation::IsDNS1123Label(ns).empty()) return invalid;
  if (!machinery::util::validation::IsDNS1123Subdomain(name).empty()) return invalid;
  return Split{std::string(ns), std::string(name)};
}

}  // namespace unicorv::server::authentication::serviceaccount

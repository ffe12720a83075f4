/*
 * Turns the provider's config text into a Config, prints a Config for the log and recognises one
 * kind of DNS search entry. Reading takes two passes over the text: the first only warns about
 * unknown sections, the second yields the variables that are copied into fields. Unknown names are
 * skipped with a warning, while text that does not parse or a bad boolean fails the whole read.
 */
#include <fmt/format.h>

#include <regex>
#include <sstream>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/providers/gce/gce.h"

namespace unicorv::pkg::cloudprovider::gce {

base::Result<Config> ReadConfig(std::string_view text) {
  // What the record lacks is warned about and skipped, a section header with
  // nothing under it too; a subsection of "global" is such a section, never
  // read as "global" itself.
  UNICORV_ASSIGN_OR_RETURN(auto unknown, UnknownGcfgSections(text, {"global"}));
  for (const auto& s : unknown) {
    base::LogWarning("GCE provider config: unknown section {} ignored (line {})", QuotedGcfgSection(s), s.line);
  }
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    if (v.section != "global" || !v.subsection.empty()) continue;  // warned above
    const std::string& n = v.name;
    if (n == "multizone") {
      UNICORV_ASSIGN_OR_RETURN(c.multizone, GcfgBool(v));
      continue;
    }
    if (n == "node-tags") {
      // Each node-tags line adds one tag, in file order.
      c.node_tags.push_back(v.value);
      continue;
    }
    // The remaining variables are plain text, so one pointer picks the field to assign. A repeated
    // variable overwrites the earlier value: the last one wins.
    std::string* field = n == "token-url"                ? &c.token_url
                         : n == "token-body"             ? &c.token_body
                         : n == "project-id"             ? &c.project_id
                         : n == "network-name"           ? &c.network_name
                         : n == "subnetwork-name"        ? &c.subnetwork_name
                         : n == "node-instance-prefix"   ? &c.node_instance_prefix
                         : n == "api-endpoint"           ? &c.api_endpoint
                         : n == "container-api-endpoint" ? &c.container_api_endpoint
                         : n == "metadata-url"           ? &c.metadata_url
                         : n == "ca-file"                ? &c.ca_file
                                                         : nullptr;
    if (!field) {
      base::LogWarning("GCE provider config: unknown variable {} ignored (line {})", base::strings::Quote(n), v.line);
      continue;
    }
    *field = v.value;
  }
  return c;
}

// The token body is a credential and shows only as its size. A new secret field needs the same
// treatment here.
std::string Redacted(const Config& c) {
  return fmt::format(
      "{{TokenURL:{} TokenBody:<{} bytes, not shown> ProjectID:{} NetworkName:{} SubnetworkName:{} NodeTags:[{}] "
      "NodeInstancePrefix:{} Multizone:{} ApiEndpoint:{} ContainerApiEndpoint:{} MetadataURL:{} CAFile:{}}}",
      c.token_url, c.token_body.size(), c.project_id, c.network_name, c.subnetwork_name,
      fmt::join(c.node_tags, " "), c.node_instance_prefix, c.multizone, c.api_endpoint, c.container_api_endpoint,
      c.metadata_url, c.ca_file);
}

bool IsScrubbedSearch(const std::string& search) {
  // Digits, any character, the internal domain (dots match anything), any
  // final character: "<project number>.google.internal." and its kin.
  static const std::regex re("^[0-9]+.google.internal.$");
  // The whole entry must match: "123.google.internal." does, but "123.google.internal" lacks the
  // final character and "c.123.google.internal." does not start with digits.
  return std::regex_match(search, re);
}

}  // namespace unicorv::pkg::cloudprovider::gce

/*
 * Adds the three credential plug-ins to the REST client's provider registry by calling each one's
 * own Register, and stops the process at the first that returns an error.
 */
#include "client/plugin/pkg/client/auth/plugins.h"

#include <mutex>

#include "base/log.h"
#include "client/plugin/pkg/client/auth/azure/azure.h"
#include "client/plugin/pkg/client/auth/gcp/gcp.h"
#include "client/plugin/pkg/client/auth/oidc/oidc.h"

namespace unicorv::client::plugin::pkg::client::auth {

void RegisterPlugins() {
  static std::once_flag once;
  // The registry refuses a name it already holds, so without the once guard a second call would
  // end the process.
  std::call_once(once, [] {
    if (auto st = azure::Register(); !st.ok()) base::LogFatal("Failed to register azure auth plugin: {}", st.message());
    if (auto st = gcp::Register(); !st.ok()) base::LogFatal("Failed to register gcp auth plugin: {}", st.message());
    if (auto st = oidc::Register(); !st.ok()) base::LogFatal("Failed to register oidc auth plugin: {}", st.message());
  });
}

}  // namespace unicorv::client::plugin::pkg::client::auth

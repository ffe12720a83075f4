#include "client/plugin/pkg/client/auth/plugins.h"

#include <gtest/gtest.h>

#include "client/rest/config.h"

namespace unicorv::client::plugin::pkg::client::auth {
namespace {

TEST(PluginsTest, EveryPluginIsRegisteredOnce) {
  RegisterPlugins();
  RegisterPlugins();
  for (const char* name : {"azure", "gcp", "oidc"}) {
    SCOPED_TRACE(name);
    // Registered: the factory runs and refuses the empty settings.
    auto p = ::unicorv::client::rest::GetAuthProvider("https://c1", {.Name = name, .Config = {}}, nullptr);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message().find("No Auth Provider found"), std::string::npos) << p.status().message();
  }
}

}  // namespace
}  // namespace unicorv::client::plugin::pkg::client::auth

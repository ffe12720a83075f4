// The node dialer: nothing is looked at without an SSH user; with one, the
// cloud provider and both agent ports must do.
#include "cmd/corv-apiserver/app/node_dialer.h"

#include <gtest/gtest.h>

#include <functional>

namespace unicorv::cmd::corv_apiserver::app {
namespace {

// A row changes a fresh option record and states what must come back. The row with just a user
// expects a tunneler, so it also relies on the default agent ports being nonzero.
TEST(CreateNodeDialer, TunnelsOnlyWithAWorkableSetting) {
  struct Case {
    const char* name;
    std::function<void(options::ServerRunOptions&)> set;
    bool tunneler;
    std::string error;  // start of the error; "" for none
  } cases[] = {
      {"no user: provider and ports not examined",
       [](auto& o) {
         // With a user set, these values would be errors; success here shows that the user is
         // tested before them.
         o.CloudProvider.CloudProvider = "no-such-provider";
         o.CorvletConfig.Port = 0;
         o.CorvletConfig.ReadOnlyPort = 0;
       },
       false, ""},
      {"user without a provider", [](auto& o) { o.SSHUser = "admin"; }, true, ""},
      {"user with a provider that cannot be made",
       [](auto& o) {
         o.SSHUser = "admin";
         o.CloudProvider.CloudProvider = "no-such-provider";
       },
       false, "cloud provider could not be initialized: "},
      {"user without the agent's read-only port",
       [](auto& o) {
         // The provider stays at its default, so the call gets as far as the port checks.
         o.SSHUser = "admin";
         o.CorvletConfig.ReadOnlyPort = 0;
       },
       false, "must enable corvlet readonly port if proxy ssh-tunneling is specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options::NewServerRunOptions();
    c.set(o);
    auto got = CreateNodeDialer(o);
    ASSERT_EQ(got.ok(), c.error.empty()) << (got.ok() ? "" : got.status().message());
    if (!got.ok()) {
      // Compared by prefix, since the provider's own message follows the fixed text.
      EXPECT_TRUE(got.status().message().starts_with(c.error)) << got.status().message();
      continue;
    }
    // Success alone does not settle it: the row without a user succeeds with a null pointer.
    EXPECT_EQ(*got != nullptr, c.tunneler);
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app

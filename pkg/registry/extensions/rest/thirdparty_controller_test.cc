// Third-party endpoint sync against a fake endpoint server: installs what is
// missing, removes per resource, stops a run at its first error, and fails
// the hook when the client or the first sync fails.
#include "pkg/registry/extensions/rest/thirdparty_controller.h"

#include <gtest/gtest.h>

#include <set>

namespace unicorv::pkg::registry::extensions::rest {
namespace {

ext::ThirdPartyResource TPR(const std::string& name) {
  ext::ThirdPartyResource r;
  r.ObjectMeta.Name = name;
  r.Versions.push_back({"v1"});
  return r;
}

ext::ThirdPartyResourceList List(std::vector<std::string> names) {
  ext::ThirdPartyResourceList l;
  for (const auto& n : names) l.Items.push_back(TPR(n));
  return l;
}

// Used only from the test thread and the one sync it starts.
class FakeMaster final : public ResourceInterface {
 public:
  std::set<std::string> installed;
  std::vector<std::string> log;
  std::string fail_install;

  base::Result<bool> HasThirdPartyResource(const ext::ThirdPartyResource& r) override {
    return installed.count(*EndpointPath(r)) > 0;
  }
  base::Status InstallThirdPartyResource(const ext::ThirdPartyResource& r) override {
    if (r.ObjectMeta.Name == fail_install) return base::Internal("install refused");
    log.push_back("install " + *EndpointPath(r));
    installed.insert(*EndpointPath(r));
    return base::OkStatus();
  }
  std::vector<std::string> ListThirdPartyResources() override { return {installed.begin(), installed.end()}; }
  base::Status RemoveThirdPartyResource(const std::string& path) override {
    log.push_back("remove " + path);
    installed.erase(path);
    return base::OkStatus();
  }
};

TEST(ThirdPartySync, InstallsMissingAndRemovesPerResource) {
  auto master = std::make_shared<FakeMaster>();
  ext::ThirdPartyResourceList stored = List({"cron-tab.example.com", "backup.example.com"});
  ThirdPartyController c(master, [&]() -> base::Result<ext::ThirdPartyResourceList> { return stored; });

  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_EQ(master->installed,
            (std::set<std::string>{"/apis/example.com/crontabs", "/apis/example.com/backups"}));
  master->log.clear();
  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_TRUE(master->log.empty()) << "an installed endpoint is never reinstalled";

  // Deleting one object of a group removes its endpoint alone.
  stored = List({"backup.example.com"});
  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_EQ(master->log, std::vector<std::string>{"remove /apis/example.com/crontabs"});
  EXPECT_EQ(master->installed, std::set<std::string>{"/apis/example.com/backups"});

  // A name that cannot be split ends the run before any removal.
  stored = List({"short.name"});
  master->log.clear();
  EXPECT_FALSE(c.SyncResources().ok());
  EXPECT_TRUE(master->log.empty());

  stored = List({"widget.example.com"});
  master->fail_install = "widget.example.com";
  base::Status st = c.SyncResources();
  EXPECT_EQ(st.message(), "install refused");
  EXPECT_EQ(master->installed, std::set<std::string>{"/apis/example.com/backups"});
}

TEST(ThirdPartySync, HookFailsWhenTheClientOrTheFirstSyncFails) {
  auto master = std::make_shared<FakeMaster>();
  server::server::PostStartHookContext ctx;
  ctx.LoopbackClientConfig = std::make_shared<::unicorv::client::rest::Config>();
  std::stop_source server_stop;
  ctx.StopCh = server_stop.get_token();

  ThirdPartyHook no_client(master, [](const ::unicorv::client::rest::Config&) -> base::Result<ListFunc> {
    return base::Unavailable("connection refused");
  });
  base::Status st = no_client.Run(ctx);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("unable to initialize client"), std::string::npos) << st.ToString();

  ThirdPartyHook no_list(master, [](const ::unicorv::client::rest::Config&) -> base::Result<ListFunc> {
    return ListFunc([]() -> base::Result<ext::ThirdPartyResourceList> { return base::Unavailable("list failed"); });
  });
  EXPECT_FALSE(no_list.Run(ctx).ok());

  // A failure while the server is stopping is not the hook's.
  std::stop_source stopping;
  stopping.request_stop();
  server::server::PostStartHookContext stopped = ctx;
  stopped.StopCh = stopping.get_token();
  EXPECT_TRUE(no_list.Run(stopped).ok());

  ThirdPartyHook good(master, [](const ::unicorv::client::rest::Config&) -> base::Result<ListFunc> {
    return ListFunc([]() -> base::Result<ext::ThirdPartyResourceList> { return List({"cron-tab.example.com"}); });
  });
  ASSERT_TRUE(good.Run(ctx).ok());
  EXPECT_EQ(master->installed.count("/apis/example.com/crontabs"), 1u);
  server_stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::rest

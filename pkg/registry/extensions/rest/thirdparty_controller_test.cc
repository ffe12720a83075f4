// Third-party endpoint sync against a fake endpoint server: installs what is
// missing, removes per group, stops a run at its first error; the hook
// reports a client it cannot make, logs a failed run and syncs on its own
// thread.
#include "pkg/registry/extensions/rest/thirdparty_controller.h"

#include <gtest/gtest.h>

#include <set>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/util/runtime/runtime.h"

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

// The sync tests drive it from their own thread; the hook test reads it
// only through WaitInstalled while the hook's loop writes it.
class FakeMaster final : public ResourceInterface {
 public:
  std::set<std::string> installed;
  std::vector<std::string> log;
  std::string fail_install;

  base::Result<bool> HasThirdPartyResource(const ext::ThirdPartyResource& r) override {
    base::MutexLock l(mu_);
    return installed.count(*EndpointPath(r)) > 0;
  }
  base::Status InstallThirdPartyResource(const ext::ThirdPartyResource& r) override {
    base::MutexLock l(mu_);
    if (r.ObjectMeta.Name == fail_install) return base::Internal("install refused");
    log.push_back("install " + *EndpointPath(r));
    installed.insert(*EndpointPath(r));
    cv_.NotifyAll();
    return base::OkStatus();
  }
  std::vector<std::string> ListThirdPartyResources() override {
    base::MutexLock l(mu_);
    return {installed.begin(), installed.end()};
  }
  base::Status RemoveThirdPartyResource(const std::string& path) override {
    base::MutexLock l(mu_);
    log.push_back("remove " + path);
    installed.erase(path);
    return base::OkStatus();
  }
  bool WaitInstalled(const std::string& path) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30), [&] { return installed.count(path) > 0; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
};

TEST(ThirdPartySync, InstallsMissingAndRemovesPerGroup) {
  auto master = std::make_shared<FakeMaster>();
  ext::ThirdPartyResourceList stored =
      List({"cron-tab.example.com", "backup.example.com", "gadget.example.org"});
  ThirdPartyController c(master, [&]() -> base::Result<ext::ThirdPartyResourceList> { return stored; });

  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_EQ(master->installed, (std::set<std::string>{"/apis/example.com/crontabs", "/apis/example.com/backups",
                                                      "/apis/example.org/gadgets"}));
  master->log.clear();
  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_TRUE(master->log.empty()) << "an installed endpoint is never reinstalled";

  // An endpoint stays while any object of its group is stored; the last
  // one of a group takes its endpoints with it.
  stored = List({"backup.example.com"});
  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_EQ(master->log, std::vector<std::string>{"remove /apis/example.org/gadgets"});
  EXPECT_EQ(master->installed,
            (std::set<std::string>{"/apis/example.com/crontabs", "/apis/example.com/backups"}));
  // A group path is no prefix of another group's: example.co keeps nothing.
  stored = List({"thing.example.co"});
  master->log.clear();
  ASSERT_TRUE(c.SyncResources().ok());
  EXPECT_EQ(master->installed, std::set<std::string>{"/apis/example.co/things"});
  stored = List({"backup.example.com"});
  ASSERT_TRUE(c.SyncResources().ok());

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

TEST(ThirdPartySync, HookReportsAMissingClientAndSyncsOnItsOwnThread) {
  auto master = std::make_shared<FakeMaster>();
  server::server::PostStartHookContext ctx;
  ctx.LoopbackClientConfig = std::make_shared<::unicorv::client::rest::Config>();
  std::stop_source server_stop;
  ctx.StopCh = server_stop.get_token();

  std::vector<std::string> reported;
  auto& handlers = machinery::util::runtime::ErrorHandlers();
  auto saved = handlers;
  handlers = {[&](const base::Status& st, const auto&) { reported.push_back(st.message()); }};
  ThirdPartyHook no_client(master, [](const ::unicorv::client::rest::Config&) -> base::Result<ListFunc> {
    return base::Unavailable("connection refused");
  });
  EXPECT_TRUE(no_client.Run(ctx).ok());
  handlers = saved;
  EXPECT_EQ(reported, std::vector<std::string>{"unable to initialize client: connection refused"});

  // A failing run is logged, not the hook's failure.
  base::testing::LogCapture log;
  ThirdPartyHook no_list(master, [](const ::unicorv::client::rest::Config&) -> base::Result<ListFunc> {
    return ListFunc([]() -> base::Result<ext::ThirdPartyResourceList> { return base::Unavailable("list failed"); });
  });
  EXPECT_TRUE(no_list.Run(ctx).ok());
  EXPECT_TRUE(log.WaitFor("third party resource sync failed: list failed", std::chrono::seconds(30)))
      << "the failed run was not logged";

  ThirdPartyHook good(master, [](const ::unicorv::client::rest::Config&) -> base::Result<ListFunc> {
    return ListFunc([]() -> base::Result<ext::ThirdPartyResourceList> { return List({"cron-tab.example.com"}); });
  });
  ASSERT_TRUE(good.Run(ctx).ok());
  EXPECT_TRUE(master->WaitInstalled("/apis/example.com/crontabs")) << "the first run never installed the endpoint";
  server_stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::rest

/*
 * Tests where the scheduler's policy comes from, what its starting options are, and how Run
 * starts, stops and fails. The policy tests call GetSchedulerPolicyConfig directly, with temporary
 * files and a local HTTP server in place of the API server. The last two tests go through Run
 * itself: one against a server that answers with empty lists, the other with a client
 * configuration file that does not exist. Both set port 0, so they do not depend on a fixed port
 * being free.
 */
#include "plugin/cmd/corv-scheduler/app/server.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "client/corvane/clientset.h"

namespace unicorv::plugin::cmd::corv_scheduler::app {
namespace {

using base::testing::TempDir;

// A missing file and an unnamed one both give an OK result without a policy; a file that is there
// but does not decode is an error.
TEST(SchedulerPolicy, FromTheFileOrNone) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;  // the option's value
    bool want_policy;
    std::string want_error;  // prefix
  };
  const Case cases[] = {
      {"no file named", "", false, ""},
      {"file missing", dir.File("missing.json"), false, ""},
      {"valid file", dir.Write("ok.json", R"({"kind":"Policy","apiVersion":"v1","priorities":[{"name":"EqualPriority","weight":1}]})"),
       true, ""},
      {"undecodable", dir.Write("bad.json", R"({"kind":"Policy","apiVersion":"v2"})"), false, "invalid configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = options::NewSchedulerServer();
    s.CorvSchedulerConfiguration.PolicyConfigFile = c.file;
    // The null client works because the starting options name no config map, so the lookup goes
    // straight to the file.
    auto got = GetSchedulerPolicyConfig(s, nullptr);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().message().starts_with(c.want_error)) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->has_value(), c.want_policy);
  }
}

// A named config map comes before the file, and its absence or a missing
// key is an error, not a fall-back; the legacy switch leaves it unread.
TEST(SchedulerPolicy, FromTheConfigMapUnlessLegacy) {
  namespace http = ::unicorv::base::http;
  TempDir dir;
  const std::string file =
      dir.Write("p.json", R"({"kind":"Policy","apiVersion":"v1","priorities":[{"name":"FromTheFile","weight":1}]})");
  std::string answer;  // the config map's data; empty: there is none
  base::Mutex mu;
  // The paths requested in the current case. The handler runs on the server's side while the test
  // reads them, hence the mutex.
  std::vector<std::string> paths;
  http::testing::TestServer api([&](http::ServerRequest& r, http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      paths.push_back(r.path);
    }
    http::Response res{http::bh::status::ok, 11};
    res.set(http::bh::field::content_type, "application/json");
    // No data stands for a missing config map: the answer is a 404 whose body is a Status object,
    // as an API server would send.
    if (answer.empty()) {
      res.result(http::bh::status::not_found);
      res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,)"
                   R"("message":"configmaps \"sched\" not found"})";
    } else {
      // The case's data is spliced in unquoted, so it must be a complete JSON object. The policy
      // inside it is a JSON string, which is why its quotes are escaped.
      res.body() = R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"sched","namespace":"corv-system"},)"
                   R"("data":)" + answer + "}";
    }
    (void)w.Send(std::move(res));
  });
  client::rest::Config rc;
  rc.Host = api.Url("");
  auto client = *client::corvane::Clientset::NewForConfig(rc);
  struct Case {
    const char* name;
    std::string data;
    bool legacy;
    std::string want_priority;  // empty: fails with want_error
    std::string want_error;     // prefix
  };
  const Case cases[] = {
      {"map", R"({"policy.cfg":"{\"kind\":\"Policy\",\"apiVersion\":\"v1\",)"
              R"(\"priorities\":[{\"name\":\"FromTheMap\",\"weight\":1}]}"})",
       false, "FromTheMap", ""},
      {"map without the key", R"({"other":"x"})", false, "",
       "No element with key = 'policy.cfg' is found in the ConfigMap 'Data'."},
      {"no map", "", false, "", "Error getting scheduler policy ConfigMap: "},
      {"legacy", "", true, "FromTheFile", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.data;
    {
      base::MutexLock l(mu);
      paths.clear();
    }
    auto s = options::NewSchedulerServer();
    auto& cfg = s.CorvSchedulerConfiguration;
    // The file is set in all cases and holds a valid policy. A wrong fall-back would therefore
    // succeed with the priority "FromTheFile" and be caught below.
    cfg.PolicyConfigFile = file;
    cfg.PolicyConfigMapName = "sched";
    cfg.UseLegacyPolicyConfig = c.legacy;
    auto got = GetSchedulerPolicyConfig(s, client.get());
    {
      base::MutexLock l(mu);
      // One request when the map is to be read, and none in the legacy case: the switch must
      // prevent the request, not just ignore its answer.
      EXPECT_EQ(paths.size(), c.legacy ? 0u : 1u);
      if (!paths.empty()) {
        // The test sets the map's name but not its namespace, so this also pins the default
        // namespace, "corv-system".
        EXPECT_EQ(paths[0], "/api/v1/namespaces/corv-system/configmaps/sched");
      }
    }
    if (c.want_priority.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().message().starts_with(c.want_error)) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ((*got)->Priorities.size(), 1u);
    // The priority's name tells which source the policy came from.
    EXPECT_EQ((*got)->Priorities[0].Name, c.want_priority);
  }
}

// Pins the values that other hosts and other schedulers would notice: where the port listens, and
// which lock object and scheduler name are used.
TEST(SchedulerServer, DefaultsServeOnLoopbackWithoutProfiling) {
  const auto s = options::NewSchedulerServer();
  const auto& c = s.CorvSchedulerConfiguration;
  EXPECT_EQ(c.Port, 10251);
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_FALSE(c.EnableProfiling);
  EXPECT_TRUE(c.LeaderElection.LeaderElect);
  EXPECT_EQ(c.LockObjectNamespace, "corv-system");
  EXPECT_EQ(c.LockObjectName, "corv-scheduler");
  EXPECT_EQ(c.SchedulerName, "default-scheduler");
}

// Every other starting value is the versioned record's default, converted.
TEST(SchedulerServer, StartsFromTheVersionedDefaults) {
  // Takes a copy of the configuration, since the options record is a temporary that ends with this
  // statement.
  auto c = options::NewSchedulerServer().CorvSchedulerConfiguration;
  EXPECT_EQ(c.ContentType, "application/vnd.corvane.protobuf");
  EXPECT_EQ(c.HardPodAffinitySymmetricWeight, 1);
  EXPECT_EQ(c.CorvAPIQPS, 50.0f);
  EXPECT_EQ(c.CorvAPIBurst, 100);
  EXPECT_EQ(c.LeaderElection.ResourceLock, "endpoints");
  EXPECT_EQ(c.LeaderElection.LeaseDuration, ::unicorv::pkg::apis::componentconfig::Span(std::chrono::seconds(15)));
}

// Scheduling starts only once its own pod cache has synced, which the log
// tells under the scheduler's name.
TEST(SchedulerServer, TellsWhenItsPodCacheHasSynced) {
  namespace http = ::unicorv::base::http;
  // Every list is empty; every watch ends at once.
  const std::map<std::string, std::string> kinds = {
      {"nodes", "NodeList"},
      {"pods", "PodList"},
      {"persistentvolumes", "PersistentVolumeList"},
      {"persistentvolumeclaims", "PersistentVolumeClaimList"},
      {"replicationcontrollers", "ReplicationControllerList"},
      {"replicasets", "ReplicaSetList"},
      {"statefulsets", "StatefulSetList"},
      {"services", "ServiceList"}};
  http::testing::TestServer api([&](http::ServerRequest& r, http::ResponseWriter& w) {
    http::Response res{http::bh::status::ok, 11};
    res.set(http::bh::field::content_type, "application/json");
    // The last path segment names the resource: "/api/v1/pods" gives "pods".
    const std::string resource = r.path.substr(r.path.rfind('/') + 1);
    auto kind = kinds.find(resource);
    // A watch, or a resource not in the table, gets status 200 with an empty body, which ends a
    // watch without events.
    if (r.raw_query.find("watch=true") == std::string::npos && kind != kinds.end()) {
      // Core resources have the version "v1". For others it is what stands between "/apis/", six
      // characters long, and the last slash: "/apis/apps/v1beta1/statefulsets" gives
      // "apps/v1beta1".
      std::string version = r.path.starts_with("/api/v1/") ? "v1" : r.path.substr(6, r.path.rfind('/') - 6);
      res.body() = R"({"kind":")" + kind->second + R"(","apiVersion":")" + version +
                   R"(","metadata":{"resourceVersion":"1"},"items":[]})";
    }
    (void)w.Send(std::move(res));
  });
  auto s = options::NewSchedulerServer();
  s.Master = api.Url("");
  auto& c = s.CorvSchedulerConfiguration;
  c.Port = 0;
  // The default is protobuf, but the handler above answers in JSON.
  c.ContentType = "application/json";
  // The handler has no endpoints object to serve as a lock; without election Run schedules
  // directly.
  c.LeaderElection.LeaderElect = false;
  // Capturing starts before the thread does, so that neither message can be missed.
  base::testing::LogCapture log;
  std::stop_source stop;
  base::Status st;
  // Run blocks until it is stopped, so it gets its own thread. The status is read only after the
  // join, which makes its value visible here.
  std::thread run([&] { st = app::Run(s, stop.get_token()); });
  // The result is kept and checked after the join, so a timeout still stops and joins the thread;
  // destroying a joinable std::thread would end the test process.
  const bool synced = log.WaitFor("Caches are synced for scheduler controller", std::chrono::minutes(2));
  stop.request_stop();
  run.join();
  EXPECT_TRUE(synced);
  EXPECT_TRUE(log.Has("Waiting for caches to sync for scheduler controller"));
  // A run ended by its stop token reports OK.
  EXPECT_TRUE(st.ok()) << st.message();
}

// The empty stop token can never request a stop, so Run has to return by itself. The message shows
// both layers of context: the first prefix comes from Run, the second from CreateClient.
TEST(SchedulerServer, FailsBeforeOpeningItsPort) {
  TempDir dir;
  auto s = options::NewSchedulerServer();
  s.Corvconfig = dir.File("no-such-corvconfig");
  s.CorvSchedulerConfiguration.Port = 0;
  base::Status st = app::Run(s, {});
  EXPECT_TRUE(st.message().starts_with("unable to create corv client: unable to build config from flags: "))
      << st.message();
}

}  // namespace
}  // namespace unicorv::plugin::cmd::corv_scheduler::app

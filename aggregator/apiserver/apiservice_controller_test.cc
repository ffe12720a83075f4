// The registration controller's sync: an APIService is routed exactly while
// its "Available" condition is "True".
#include "aggregator/apiserver/apiservice_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "aggregator/apiserver/apiserver.h"
#include "aggregator/testing/testing.h"

namespace unicorv::aggregator::apiserver {
namespace {

using aggregator::testing::MakeAPIService;
using aggregator::testing::WithAvailable;

// What the controller asked of the aggregator, in order.
class Recorder final : public APIHandlerManager {
 public:
  void AddAPIService(const apireg::APIService& s) override { calls.push_back("add " + s.ObjectMeta.Name); }
  void RemoveAPIService(const std::string& name) override { calls.push_back("remove " + name); }
  std::vector<std::string> calls;
};

TEST(APIServiceRegistrationSync, RoutesOnlyWhileAvailable) {
  const apireg::APIService plain = MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api");
  const std::string name = plain.ObjectMeta.Name;
  struct Case {
    const char* what;
    std::optional<apireg::APIService> stored;  // none: not in the cache
    std::string call;
  } cases[] = {
      {"gone", std::nullopt, "remove " + name},
      {"available", WithAvailable(plain, "True"), "add " + name},
      {"no longer available", WithAvailable(plain, "False"), "remove " + name},
      {"availability unknown", WithAvailable(plain, "Unknown"), "remove " + name},
      {"never judged", plain, "remove " + name},
  };
  for (const Case& c : cases) {
    aggregator::testing::Caches caches;
    Recorder manager;
    APIServiceRegistrationController controller(caches.APIServices(), caches.core->Core().V1().Services(), &manager);
    if (c.stored) caches.Put(*c.stored);
    EXPECT_TRUE(controller.Sync(name).ok()) << c.what;
    EXPECT_EQ(manager.calls, std::vector<std::string>{c.call}) << c.what;
  }
}

}  // namespace
}  // namespace unicorv::aggregator::apiserver

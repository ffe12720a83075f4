#include "pkg/util/configz/configz.h"

#include <gtest/gtest.h>

#include "machinery/reflect/type.h"

namespace unicorv::pkg::util::configz {

struct SchedulerConfig {
  std::string SchedulerName;
  int32_t Port = 0;
  bool operator==(const SchedulerConfig&) const = default;
};
UNICORV_DECLARE_RECORD(SchedulerConfig);
UNICORV_RECORD(SchedulerConfig, UNICORV_FIELD(SchedulerName, "schedulerName"), UNICORV_FIELD(Port, "port"));

namespace {

TEST(ConfigzTest, ServesEntriesByNameWithNullForUnsetValues) {
  Registry r;
  EXPECT_EQ(r.Serve().body, "{}");
  auto b = r.New("b");
  auto a = r.New("a");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(r.Serve().body, "{\"a\":null,\"b\":null}");
  (*b)->Set(SchedulerConfig{"default-scheduler", 10251});
  Response resp = r.Serve();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"a\":null,\"b\":{\"schedulerName\":\"default-scheduler\",\"port\":10251}}");
  EXPECT_EQ(*(*b)->MarshalJSON(), "{\"schedulerName\":\"default-scheduler\",\"port\":10251}");
}

TEST(ConfigzTest, DuplicateNameIsRefusedAndKeepsTheFirstValue) {
  Registry r;
  auto first = r.New("componentconfig");
  ASSERT_TRUE(first.ok());
  (*first)->Set(SchedulerConfig{"x", 1});
  EXPECT_EQ(r.New("componentconfig").status().message(), "register config \"componentconfig\" twice");
  EXPECT_EQ(r.Serve().body, "{\"componentconfig\":{\"schedulerName\":\"x\",\"port\":1}}");
}

TEST(ConfigzTest, EachComponentServesItsOwnConfiguration) {
  Registry scheduler, proxy;
  (*scheduler.New("componentconfig"))->Set(SchedulerConfig{"sched", 1});
  auto p = proxy.New("componentconfig");
  ASSERT_TRUE(p.ok()) << "another component's registration does not take the name";
  (*p)->Set(SchedulerConfig{"proxy", 2});

  std::map<std::string, std::function<Response()>> mux;
  auto install = [&](std::string_view path, std::function<Response()> h) { mux[std::string(path)] = h; };
  proxy.InstallHandler(install);
  EXPECT_EQ(mux.at("/configz")().body, "{\"componentconfig\":{\"schedulerName\":\"proxy\",\"port\":2}}");
  EXPECT_EQ(scheduler.Serve().body, "{\"componentconfig\":{\"schedulerName\":\"sched\",\"port\":1}}");
}

}  // namespace
}  // namespace unicorv::pkg::util::configz

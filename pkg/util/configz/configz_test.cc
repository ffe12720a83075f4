/*
 * Runs registries both directly and through an HTTP multiplexer and compares the exact JSON text.
 * A small record type plays the part of a component's configuration, and one helper installs a
 * registry's handler on a new multiplexer, sends it a GET and hands back the recorded answer. The
 * cases cover unset values, a value JSON cannot hold, a name taken twice and two registries that
 * use the same name.
 */
#include "pkg/util/configz/configz.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/http/http.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::util::configz {

struct SchedulerConfig {
  std::string SchedulerName;
  int32_t Port = 0;
  double Weight = 1;
  bool operator==(const SchedulerConfig&) const = default;
};
UNICORV_DECLARE_RECORD(SchedulerConfig);
// The table gives the JSON names and the order of the fields, and the expected texts below depend
// on both.
UNICORV_RECORD(SchedulerConfig, UNICORV_FIELD(SchedulerName, "schedulerName"), UNICORV_FIELD(Port, "port"),
               UNICORV_FIELD(Weight, "weight"));

namespace {

namespace http = base::http;

// GET /configz through a multiplexer, as a component's server would.
http::ResponseRecorder Get(const Registry& r, std::string target = "/configz") {
  // The handler installed here points at r; the multiplexer ends with this call, so it cannot
  // outlive the registry.
  http::Mux mux;
  r.InstallHandler(mux);
  http::Request msg(http::bh::verb::get, target, 11);
  auto req = http::MakeServerRequest(std::move(msg));
  EXPECT_TRUE(req.ok());
  http::ResponseRecorder w;
  mux.Serve(*req, w);
  return w;
}

TEST(ConfigzTest, ServesEntriesByNameWithNullForUnsetValues) {
  Registry r;
  EXPECT_EQ(*r.Write(), "{}");
  // Registered before "a" to show that the order comes from the names, not from registration.
  auto b = r.New("b");
  auto a = r.New("a");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*r.Write(), "{\"a\":null,\"b\":null}");
  // Any name is a JSON key, escaped the way JSON is.
  Registry odd;
  // Four characters need escaping here: the control character, both angle brackets and the quote.
  ASSERT_TRUE(odd.New("a\x01<b>\"").ok());
  EXPECT_EQ(*odd.Write(), "{\"a\\u0001\\u003cb\\u003e\\\"\":null}");
  (*b)->Set(SchedulerConfig{"default-scheduler", 10251, 0.5});
  EXPECT_EQ(*r.Write(), "{\"a\":null,\"b\":{\"schedulerName\":\"default-scheduler\",\"port\":10251,\"weight\":0.5}}");
  EXPECT_EQ(*(*b)->MarshalJSON(), "{\"schedulerName\":\"default-scheduler\",\"port\":10251,\"weight\":0.5}");

  http::ResponseRecorder w = Get(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, *r.Write());
  EXPECT_EQ(w.header.count(http::bh::field::content_type), 0u) << "the handler sets no content type";
}

TEST(ConfigzTest, UnencodableValueIsA500WithTheError) {
  // NaN has no JSON form. Set returns nothing and only stores the value, so the failure first
  // shows in Write.
  Registry r;
  (*r.New("componentconfig"))->Set(SchedulerConfig{"x", 1, std::numeric_limits<double>::quiet_NaN()});
  auto doc = r.Write();
  ASSERT_FALSE(doc.ok());
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(doc.status().message().rfind("error marshaling json: ", 0), 0u) << doc.status().message();
  http::ResponseRecorder w = Get(r);
  EXPECT_EQ(w.status, 500);
  // The plain-text answer ends the message with a line break.
  EXPECT_EQ(w.body, doc.status().message() + "\n");
  EXPECT_EQ(w.header[http::bh::field::content_type], "text/plain; charset=utf-8");
}

TEST(ConfigzTest, DuplicateNameIsRefusedAndKeepsTheFirstValue) {
  Registry r;
  auto first = r.New("componentconfig");
  ASSERT_TRUE(first.ok());
  (*first)->Set(SchedulerConfig{"x", 1});
  EXPECT_EQ(r.New("componentconfig").status().message(), "register config \"componentconfig\" twice");
  // Weight was left out of the initialiser, so it shows its default of 1.
  EXPECT_EQ(*r.Write(), "{\"componentconfig\":{\"schedulerName\":\"x\",\"port\":1,\"weight\":1}}");
}

TEST(ConfigzTest, EachComponentServesItsOwnConfiguration) {
  Registry scheduler, proxy;
  (*scheduler.New("componentconfig"))->Set(SchedulerConfig{"sched", 1});
  auto p = proxy.New("componentconfig");
  ASSERT_TRUE(p.ok()) << "another component's registration does not take the name";
  (*p)->Set(SchedulerConfig{"proxy", 2});
  EXPECT_EQ(Get(proxy).body, "{\"componentconfig\":{\"schedulerName\":\"proxy\",\"port\":2,\"weight\":1}}");
  EXPECT_EQ(Get(scheduler).body, "{\"componentconfig\":{\"schedulerName\":\"sched\",\"port\":1,\"weight\":1}}");
  EXPECT_EQ(Get(proxy, "/configz/x").status, 404) << "the path is exact";
}

}  // namespace
}  // namespace unicorv::pkg::util::configz

/*
 * Puts a table of request descriptions through the check that LongRunningRequests returns and
 * compares each verdict with the expected one. The resource flag, the verb and the subresource
 * change from row to row.
 */
#include "cmd/corv-apiserver/app/long_running.h"

#include <gtest/gtest.h>

namespace unicorv::cmd::corv_apiserver::app {
namespace {

namespace request = ::unicorv::server::endpoints::request;

TEST(LongRunningRequests, StreamsAndSessionsAreLongRunningOtherRequestsAreNot) {
  struct Case {
    bool resource;
    const char* verb;
    const char* subresource;
    bool long_running;
  } cases[] = {
      {true, "watch", "", true},
      {true, "proxy", "", true},
      {true, "get", "log", true},  // with follow or without: a whole log takes its time
      {true, "get", "exec", true},
      {true, "create", "exec", true},
      {true, "create", "attach", true},
      {true, "create", "portforward", true},
      {true, "get", "proxy", true},
      {true, "get", "", false},
      {true, "list", "", false},
      {true, "get", "status", false},
      {true, "create", "binding", false},
      {false, "get", "log", false},  // a path that is no resource
  };
  auto check = LongRunningRequests();
  // One plain GET of /x serves all the rows. The verdict has to come from the RequestInfo, so the
  // row with create and exec counts as long-running although the HTTP request itself is a GET.
  auto r = base::http::MakeServerRequest(base::http::Request{base::http::bh::verb::get, "/x", 11});
  ASSERT_TRUE(r.ok());
  for (const Case& c : cases) {
    request::RequestInfo info;
    info.IsResourceRequest = c.resource;
    info.Verb = c.verb;
    info.Resource = "pods";
    info.Subresource = c.subresource;
    EXPECT_EQ(check(*r, info), c.long_running) << c.verb << " " << c.subresource;
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app

#include "server/endpoints/params.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "pkg/api/types.h"

namespace unicorv::server::endpoints {
namespace {

namespace metav1 = machinery::apis::meta::v1;

std::string Describe(const std::vector<QueryParameter>& ps) {
  std::string out;
  for (const auto& p : ps) out += p.name + ":" + p.data_type + " ";
  return out;
}

TEST(ParamsTest, OptionRecords) {
  using machinery::reflect::TypeOf;
  EXPECT_EQ(Describe(ObjectParams(TypeOf<metav1::ListOptions>())),
            "labelSelector:string fieldSelector:string includeUninitialized:boolean watch:boolean "
            "resourceVersion:string timeoutSeconds:integer ");
  EXPECT_EQ(Describe(ObjectParams(TypeOf<metav1::DeleteOptions>())),
            "gracePeriodSeconds:integer orphanDependents:boolean propagationPolicy:string ");
  EXPECT_EQ(Describe(ObjectParams(TypeOf<metav1::ExportOptions>())), "export:boolean exact:boolean ");
  EXPECT_EQ(Describe(ObjectParams(TypeOf<pkg::api::PodProxyOptions>())), "path:string ");
  // A list is one parameter of its element's type.
  EXPECT_EQ(Describe(ObjectParams(TypeOf<pkg::api::PodExecOptions>())),
            "stdin:boolean stdout:boolean stderr:boolean tty:boolean container:string command:string ");
  EXPECT_EQ(Describe(ObjectParams(TypeOf<pkg::api::PodPortForwardOptions>())), "ports:integer ");
  auto logs = ObjectParams(TypeOf<pkg::api::PodLogOptions>(), {{"follow", "Follow the log stream."}});
  EXPECT_EQ(Describe(logs),
            "container:string follow:boolean previous:boolean sinceSeconds:integer timestamps:boolean "
            "tailLines:integer limitBytes:integer ");
  EXPECT_EQ(logs[1].description, "Follow the log stream.");
  EXPECT_TRUE(ObjectParams(TypeOf<std::string>()).empty());
}

}  // namespace
}  // namespace unicorv::server::endpoints

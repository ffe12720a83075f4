/*
 * Checks that AlwaysPullImages rewrites the policy of init and ordinary containers on create and
 * update, and leaves subresources and other kinds alone. A second test runs the always-admit and
 * always-deny plugins side by side over the four operations. Both tests build their requests with
 * PodWrite and call Admit directly, so Handles has to be checked separately.
 */
#include "plugin/pkg/admission/alwayspullimages/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "plugin/pkg/admission/admit/admission.h"
#include "plugin/pkg/admission/deny/admission.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::alwayspullimages {
namespace {

namespace api = ::unicorv::pkg::api;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Operation;

// Holds the given object by shared pointer, so a test that keeps its own pointer sees what the
// plugin changed in it.
AttributesRecord PodWrite(machinery::runtime::ObjectPtr obj, Operation op, const std::string& subresource = "") {
  return AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, subresource, op, std::move(obj),
                          nullptr, nullptr);
}

TEST(AlwaysPullImages, EveryContainerOfAPodWrite) {
  api::Pod pod;
  pod.Spec.Containers.resize(2);
  pod.Spec.Containers[0].ImagePullPolicy = "Never";
  pod.Spec.Containers[1].ImagePullPolicy = "IfNotPresent";
  pod.Spec.InitContainers.resize(1);
  AlwaysPullImages plugin;
  for (Operation op : {Operation::kCreate, Operation::kUpdate}) {
    // A fresh object for each operation keeps the update pass from starting with containers the
    // create pass has already set to Always.
    auto obj = MakeObject(pod);
    ASSERT_FALSE(plugin.Admit(sadmission::request::Context(), PodWrite(obj, op)));
    const auto& got = *obj->As<api::Pod>();
    for (const auto& c : got.Spec.Containers) EXPECT_EQ(c.ImagePullPolicy, "Always");
    EXPECT_EQ(got.Spec.InitContainers[0].ImagePullPolicy, "Always");
  }
  // Subresources and other kinds are left alone.
  auto obj = MakeObject(pod);
  // The local pod still says Never, because the plugin edited only the objects made from it. An
  // unchanged Never here therefore shows that the binding request was skipped.
  EXPECT_FALSE(plugin.Admit(sadmission::request::Context(), PodWrite(obj, Operation::kCreate, "binding")));
  EXPECT_EQ(obj->As<api::Pod>()->Spec.Containers[0].ImagePullPolicy, "Never");
  EXPECT_FALSE(plugin.Admit(sadmission::request::Context(),
                            AttributesRecord({"", "v1", "Service"}, "team", "web", {"", "v1", "services"}, "",
                                             Operation::kCreate, MakeObject(api::Service()), nullptr, nullptr)));
  EXPECT_FALSE(plugin.Handles(Operation::kDelete));
  EXPECT_FALSE(plugin.Handles(Operation::kConnect));
}

TEST(AlwaysAdmitAndDeny, EveryOperation) {
  admit::AlwaysAdmit yes;
  deny::AlwaysDeny no;
  for (Operation op : {Operation::kCreate, Operation::kUpdate, Operation::kDelete, Operation::kConnect}) {
    EXPECT_TRUE(yes.Handles(op));
    EXPECT_TRUE(no.Handles(op));
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    auto a = PodWrite(MakeObject(pod), op);
    EXPECT_FALSE(yes.Admit(sadmission::request::Context(), a));
    auto err = no.Admit(sadmission::request::Context(), a);
    EXPECT_TRUE(machinery::api::errors::IsForbidden(err));
    // The prefix with resource and name comes from NewForbidden; the plugin supplies only the text
    // after the colon.
    EXPECT_EQ(err.Text(), R"(pods "web" is forbidden: admission control is denying all modifications)");
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::alwayspullimages

/*
 * Compares a pod's tolerations before and after DefaultTolerationSeconds, built with its default
 * of 300 seconds. The comparison covers whole lists, so it fixes the order as well: existing
 * tolerations stay in front, then not-ready, then unreachable.
 */
#include "plugin/pkg/admission/defaulttolerationseconds/admission.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::defaulttolerationseconds {
namespace {

namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Operation;

// Leaving out the seconds gives a toleration without a time limit, unlike passing 0.
api::Toleration T(std::string key, std::string effect, std::optional<int64_t> seconds = std::nullopt) {
  api::Toleration t;
  t.Key = std::move(key);
  t.Operator = "Exists";
  t.Effect = std::move(effect);
  t.TolerationSeconds = seconds;
  return t;
}

TEST(DefaultTolerationSeconds, Table) {
  const auto not_ready = T(kTaintNodeNotReady, "NoExecute", 300);
  const auto unreachable = T(kTaintNodeUnreachable, "NoExecute", 300);
  struct Case {
    const char* what;
    std::vector<api::Toleration> have, want;
  };
  // The 60 second entry shows that a pod's own limit is neither replaced nor doubled. The entry
  // with empty key and effect covers both conditions at once, so nothing is added, while the one
  // for unreachable alone still gains not-ready.
  std::vector<Case> cases = {
      {"none", {}, {not_ready, unreachable}},
      {"its own not-ready toleration is kept",
       {T(kTaintNodeNotReady, "NoExecute", 60)},
       {T(kTaintNodeNotReady, "NoExecute", 60), unreachable}},
      {"a toleration of every effect counts", {T(kTaintNodeUnreachable, "")}, {T(kTaintNodeUnreachable, ""), not_ready}},
      {"a toleration of every key counts", {T("", "")}, {T("", "")}},
      {"another effect does not", {T(kTaintNodeNotReady, "NoSchedule")},
       {T(kTaintNodeNotReady, "NoSchedule"), not_ready, unreachable}},
  };
  DefaultTolerationSeconds plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.Spec.Tolerations = c.have;
    auto obj = machinery::runtime::MakeObject(pod);
    ASSERT_FALSE(plugin.Admit(sadmission::request::Context(),
                              AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                               Operation::kCreate, obj, nullptr, nullptr)));
    // Read through the pointer kept from before the call, since Admit returns only an error and
    // leaves its additions in the object.
    EXPECT_EQ(obj->As<api::Pod>()->Spec.Tolerations, c.want);
  }
  EXPECT_FALSE(plugin.Handles(Operation::kUpdate));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::defaulttolerationseconds

/*
 * Checks the default class plugin against an in-memory lister. A table-driven test runs Admit on a
 * claim named "data" and compares both the error text and the class left in the claim; a second
 * test covers Validate and a lister that fails. Each case builds its own plugin and lister, so no
 * state passes from one to the next.
 */
#include "plugin/pkg/admission/storageclass/setdefault/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/apis/storage/helpers.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::storageclass::setdefault {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
namespace storage = ::unicorv::pkg::apis::storage;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

// Hands back classes and err together, so a test chooses success or failure just by setting err,
// which is null by default.
struct FakeClasses : listers::StorageClassLister {
  listers::Got<std::vector<storage::StorageClass>> List() const override { return {classes, err}; }
  std::vector<storage::StorageClass> classes;
  Error err;
};

// Without a key the class carries no annotation and so is no default. The value can be varied to
// show that a marker such as "yes" does not count.
storage::StorageClass Class(const std::string& name, const char* key = nullptr, const char* value = "true") {
  storage::StorageClass c;
  c.ObjectMeta.Name = name;
  if (key) c.ObjectMeta.Annotations[key] = value;
  return c;
}

TEST(DefaultStorageClass, Cases) {
  struct Case {
    const char* what;
    std::vector<storage::StorageClass> classes;
    std::optional<std::string> own;  // the claim's own class
    const char* beta = nullptr;      // the claim's beta annotation
    // Unset means the claim must still have no class at all, which differs from "": the claim that
    // asks for no class expects "" back.
    std::optional<std::string> want;
    std::string error;
  };
  const auto* kGA = storage::kIsDefaultStorageClassAnnotation;
  const auto* kBeta = storage::kBetaIsDefaultStorageClassAnnotation;
  std::vector<Case> cases = {
      {"one default", {Class("slow"), Class("fast", kGA)}, std::nullopt, nullptr, "fast", ""},
      {"the beta marker counts", {Class("slow"), Class("fast", kBeta)}, std::nullopt, nullptr, "fast", ""},
      {"a marker that is not \"true\"", {Class("fast", kGA, "yes")}, std::nullopt, nullptr, std::nullopt, ""},
      {"no default", {Class("slow")}, std::nullopt, nullptr, std::nullopt, ""},
      {"the claim's own class", {Class("fast", kGA)}, "slow", nullptr, "slow", ""},
      {"the claim asks for no class", {Class("fast", kGA)}, "", nullptr, "", ""},
      {"the claim's beta annotation", {Class("fast", kGA)}, std::nullopt, "slow", std::nullopt, ""},
      {"two defaults", {Class("a", kGA), Class("b", kBeta)}, std::nullopt, nullptr, std::nullopt,
       R"(persistentvolumeclaims "data" is forbidden: 2 default StorageClasses were found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lister = std::make_shared<FakeClasses>();
    lister->classes = c.classes;
    DefaultStorageClass plugin;
    plugin.SetLister(lister);
    api::PersistentVolumeClaim claim;
    claim.ObjectMeta.Name = "data";
    claim.Spec.StorageClassName = c.own;
    if (c.beta) claim.ObjectMeta.Annotations["volume.beta.corvane.internal/storage-class"] = c.beta;
    // Admit writes through the object in the request, so the result is read back from obj and not
    // from claim.
    auto obj = MakeObject(claim);
    Error err = plugin.Admit(sadmission::request::Context(),
                             AttributesRecord({"", "v1", "PersistentVolumeClaim"}, "team", "data",
                                              {"", "v1", "persistentvolumeclaims"}, "", Operation::kCreate, obj,
                                              nullptr, nullptr));
    // An admitted claim gives an error with empty text, so one comparison serves both outcomes.
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(obj->As<api::PersistentVolumeClaim>()->Spec.StorageClassName, c.want);
  }
}

TEST(DefaultStorageClass, ListerFailureAndValidation) {
  auto lister = std::make_shared<FakeClasses>();
  lister->err = Error(base::Unavailable("cache gone"));
  DefaultStorageClass plugin;
  EXPECT_EQ(plugin.Validate().Text(), "missing storageClass lister");
  plugin.SetLister(lister);
  EXPECT_FALSE(plugin.Validate());
  // The empty claim names no class, so Admit gets as far as List. Without its error check, the
  // empty list would look like a cluster with no default and the claim would be admitted.
  Error err = plugin.Admit(sadmission::request::Context(),
                           AttributesRecord({"", "v1", "PersistentVolumeClaim"}, "team", "data",
                                            {"", "v1", "persistentvolumeclaims"}, "", Operation::kCreate,
                                            MakeObject(api::PersistentVolumeClaim()), nullptr, nullptr));
  EXPECT_TRUE(apierrors::IsInternalError(err));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::storageclass::setdefault

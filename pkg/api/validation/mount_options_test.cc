/*
 * Runs ValidateMountOptions over a table of volumes, each built by a small edit function, and
 * compares the single error's full text or expects no error.
 */
#include "pkg/api/validation/mount_options.h"

#include <functional>

#include <gtest/gtest.h>

namespace unicorv::pkg::api::validation {
namespace {

TEST(MountOptions, AllowedOnlyWherePluginsMountWithOptions) {
  // Spelled out in full rather than built from kMountOptionsAnnotation, so a change to the key,
  // the path or the wording shows up as a failure.
  const std::string refused =
      "metadata.annotations.volume.beta.corvane.internal/mount-options: Forbidden: "
      "may not specify mount options for this volume type";
  struct Case {
    const char* what;
    std::function<void(PersistentVolume&)> source;
    bool annotated;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"nfs", [](auto& pv) { pv.Spec.PersistentVolumeSource.NFS.emplace(); }, true, ""},
      {"photon disk", [](auto& pv) { pv.Spec.PersistentVolumeSource.PhotonPersistentDisk.emplace(); }, true, ""},
      {"host path", [](auto& pv) { pv.Spec.PersistentVolumeSource.HostPath.emplace(); }, true, refused},
      {"local", [](auto& pv) { pv.Spec.PersistentVolumeSource.Local.emplace(); }, true, refused},
      {"no source", [](auto&) {}, true, refused},
      {"host path without the annotation", [](auto& pv) { pv.Spec.PersistentVolumeSource.HostPath.emplace(); },
       false, ""},
  };
  for (const auto& c : cases) {
    PersistentVolume pv;
    c.source(pv);
    if (c.annotated) pv.ObjectMeta.Annotations[std::string(kMountOptionsAnnotation)] = "";  // empty still counts
    auto errs = ValidateMountOptions(pv);
    if (c.want.empty()) {
      EXPECT_TRUE(errs.empty()) << c.what;
    } else {
      // An ASSERT because errs[0] below must not be read from an empty list; a failure here also
      // ends the remaining cases.
      ASSERT_EQ(errs.size(), 1u) << c.what;
      EXPECT_EQ(errs[0].String(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::api::validation

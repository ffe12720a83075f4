/*
 * Tests the mode strings, the volume search and the size and class check on small in-memory
 * objects. Volume and Claim build minimal inputs, small lambdas vary them, and the search test
 * runs a table of cases, each against a new index filled through its store. The expected result is
 * a volume name, with an empty string standing for no match.
 */
#include "pkg/controller/volume/persistentvolume/index.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::controller::volume::persistentvolume {
namespace {

using machinery::api::resource::MustParse;

// `size` must be a valid quantity, since MustParse accepts nothing else. The default class is
// empty, which matches a claim without a class.
v1::PersistentVolume Volume(const std::string& name, const std::string& size, std::vector<std::string> modes,
                            const std::string& cls = "") {
  v1::PersistentVolume v;
  v.ObjectMeta.Name = name;
  v.ObjectMeta.ResourceVersion = "1";
  v.Spec.Capacity["storage"] = MustParse(size);
  v.Spec.AccessModes = std::move(modes);
  v.Spec.StorageClassName = cls;
  return v;
}

// Namespace, name and UID are fixed because the bound-volume cases compare references against
// them.
v1::PersistentVolumeClaim Claim(const std::string& size, std::vector<std::string> modes) {
  v1::PersistentVolumeClaim c;
  c.ObjectMeta.Namespace = "ns";
  c.ObjectMeta.Name = "claim";
  c.ObjectMeta.UID = "claim-uid";
  // An empty size leaves the request out altogether, which the search reads as 0.
  if (!size.empty()) c.Spec.Resources.Requests["storage"] = MustParse(size);
  c.Spec.AccessModes = std::move(modes);
  return c;
}

TEST(IndexTest, AccessModeStrings) {
  // Covers order and duplicates at once: the input starts with ReadOnlyMany and repeats it, yet
  // the string starts with RWO and holds ROX once.
  EXPECT_EQ(GetAccessModesAsString({"ReadOnlyMany", "ReadWriteOnce", "ReadOnlyMany"}), "RWO,ROX");
  EXPECT_EQ(GetAccessModesAsString({"ReadWriteMany", "ReadWriteOnce", "ReadOnlyMany"}), "RWO,ROX,RWX");
  // An unknown mode leaves no trace, so the result equals that of a volume without modes.
  EXPECT_EQ(GetAccessModesAsString({"Bogus"}), "");
  EXPECT_EQ(GetAccessModesFromString("RWO,RWX"), (std::vector<std::string>{"ReadWriteOnce", "ReadWriteMany"}));
}

const std::vector<std::string> kRWO = {"ReadWriteOnce"};
const std::vector<std::string> kRWO_ROX = {"ReadWriteOnce", "ReadOnlyMany"};
const std::vector<std::string> kAll = {"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"};

TEST(IndexTest, FindBestMatchForClaim) {
  // Makes a volume refer to the test claim by name. The UID decides the rest: empty is a
  // reservation for it, and "other-uid" belongs to another claim.
  auto bound_to = [](v1::PersistentVolume v, std::string uid) {
    v.Spec.ClaimRef = v1::ObjectReference{};
    v.Spec.ClaimRef->Namespace = "ns";
    v.Spec.ClaimRef->Name = "claim";
    v.Spec.ClaimRef->UID = uid;
    return v;
  };
  auto labelled = [](v1::PersistentVolume v) {
    v.ObjectMeta.Labels["tier"] = "gold";
    return v;
  };
  // Field and annotation are set separately so that a case can make them disagree; nullopt leaves
  // the annotation out, while "" adds an empty one.
  auto with_class = [](v1::PersistentVolumeClaim c, std::optional<std::string> field,
                       std::optional<std::string> annotation) {
    c.Spec.StorageClassName = field;
    if (annotation) c.ObjectMeta.Annotations[kAnnClass] = *annotation;
    return c;
  };
  // Uses the same label as `labelled`, so only volumes passed through that helper match.
  auto selecting = [](v1::PersistentVolumeClaim c) {
    c.Spec.Selector = machinery::apis::meta::v1::LabelSelector{};
    c.Spec.Selector->MatchLabels["tier"] = "gold";
    return c;
  };
  struct Case {
    std::string name;
    std::vector<v1::PersistentVolume> volumes;
    v1::PersistentVolumeClaim claim;
    std::string want;  // empty: none
  };
  // Shared by most cases: 3Gi, one mode, no class and no selector, so a case changes only what it
  // tests.
  const auto claim = Claim("3Gi", kRWO);
  // Volumes are often listed with the wrong answer first, so that taking the first fit would fail.
  // In the first case 10Gi fits but 5Gi is wanted, and 2Gi falls below the 3Gi request. In the
  // wider-set case the 1Gi volume leaves its group without a fit, so the search must go on to the
  // two-mode group and return 30Gi.
  for (const auto& c : std::vector<Case>{
           {"smallest that fits", {Volume("a", "10Gi", kRWO), Volume("b", "5Gi", kRWO), Volume("c", "2Gi", kRWO)},
            claim, "b"},
           {"fewest modes first", {Volume("two", "3Gi", kRWO_ROX), Volume("one", "100Gi", kRWO), Volume("all", "3Gi", kAll)},
            claim, "one"},
           {"wider set when the narrow one has nothing", {Volume("two", "30Gi", kRWO_ROX), Volume("one", "1Gi", kRWO)},
            claim, "two"},
           {"pre-bound by name wins over a smaller free one",
            {Volume("free", "4Gi", kRWO), bound_to(Volume("pre", "9Gi", kRWO), "")}, claim, "pre"},
           {"bound to another claim is skipped",
            {Volume("free", "40Gi", kRWO), bound_to(Volume("taken", "4Gi", kRWO), "other-uid")}, claim, "free"},
           {"pre-bound but too small is not offered", {bound_to(Volume("pre", "1Gi", kRWO), "")}, claim, ""},
           {"no storage request takes the smallest", {Volume("a", "2Gi", kRWO), Volume("b", "1Gi", kRWO)},
            Claim("", kRWO), "b"},
           {"empty class matches only empty", {Volume("gold", "5Gi", kRWO, "gold"), Volume("plain", "50Gi", kRWO)},
            claim, "plain"},
           {"class field", {Volume("gold", "5Gi", kRWO, "gold"), Volume("plain", "4Gi", kRWO)},
            with_class(claim, "gold", std::nullopt), "gold"},
           {"empty class annotation beats the field", {Volume("gold", "5Gi", kRWO, "gold")},
            with_class(claim, "gold", ""), ""},
           {"selector", {Volume("plain", "4Gi", kRWO), labelled(Volume("gold", "8Gi", kRWO))}, selecting(claim), "gold"},
           {"no known modes is never a candidate", {Volume("none", "5Gi", {})}, claim, ""},
       }) {
    SCOPED_TRACE(c.name);
    // A new index for each case keeps volumes of the same name, such as "free" or "gold", from
    // carrying over.
    auto index = PersistentVolumeOrderedIndex::New();
    for (const auto& v : c.volumes) {
      ASSERT_TRUE(index.store()->Add(std::make_shared<const machinery::runtime::Object>(
                                         machinery::runtime::Object::From(v)))
                      .ok());
    }
    auto got = index.FindBestMatchForClaim(c.claim);
    // Finding nothing is still a success with a null volume, so the status is checked apart from
    // the name.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got ? (*got)->ObjectMeta.Name : "", c.want);
  }
}

TEST(IndexTest, CheckVolumeSatisfyClaim) {
  auto claim = Claim("3Gi", kAll);
  // The sizes are equal, which pins the boundary: a volume of exactly the requested size is
  // enough.
  EXPECT_TRUE(CheckVolumeSatisfyClaim(Volume("v", "3Gi", kRWO), claim).ok());  // modes play no part
  // Both classes are empty here, so only the size can fail; the next check keeps the size at 3Gi
  // and changes only the class.
  EXPECT_EQ(CheckVolumeSatisfyClaim(Volume("v", "2Gi", kRWO), claim).message(),
            "Storage capacity of volume[v] requested by claim[ns/claim] is not enough");
  EXPECT_EQ(CheckVolumeSatisfyClaim(Volume("v", "3Gi", kRWO, "gold"), claim).message(),
            "Class of volume[v] is not the same as claim[ns/claim]");
}

}  // namespace
}  // namespace unicorv::pkg::controller::volume::persistentvolume

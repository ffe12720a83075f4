// APIService validation: the name rule, group and version forms, priority
// ranges and the trust settings of local and remote objects.
#include "aggregator/apis/apiregistration/validation/validation.h"

#include <gtest/gtest.h>

namespace unicorv::aggregator::apis::apiregistration::validation {
namespace {

// The baseline is a local object, with no Service set, that passes validation. Each test changes
// only what it is about, so an error can be traced to that change.
APIService Valid() {
  APIService s;
  s.ObjectMeta.Name = "v1alpha1.wardle.example";
  s.Spec.Group = "wardle.example";
  s.Spec.Version = "v1alpha1";
  s.Spec.GroupPriorityMinimum = 100;
  s.Spec.VersionPriority = 10;
  return s;
}

// The rendered text holds path, kind of error, value and message, so comparing the lists checks
// all of these and also the order of the errors.
std::vector<std::string> Texts(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

TEST(ValidateAPIService, Cases) {
  // An empty `want` means that the changed object must pass. `change` edits a fresh baseline, so
  // the cases do not depend on each other.
  struct Case {
    const char* what;
    std::function<void(APIService&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"valid remote", [](APIService& s) { s.Spec.Service = ServiceReference{"ns", "svc"}; }, {}},
      {"legacy core", [](APIService& s) {
         // The name has to change along with group and version, otherwise the name rule would add
         // an error of its own.
         s.ObjectMeta.Name = "v1.";
         s.Spec.Group = "";
         s.Spec.Version = "v1";
       }, {}},
      {"legacy core without the dot", [](APIService& s) {
         // "v1" is a well-formed path segment, so it gets as far as the comparison and fails
         // against the required "v1.".
         s.ObjectMeta.Name = "v1";
         s.Spec.Group = "";
         s.Spec.Version = "v1";
       }, {"metadata.name: Invalid value: \"v1\": must be `spec.version+\".\"+spec.group`: \"v1.\""}},
      {"empty group beside v2", [](APIService& s) {
         // The name "v2." does match version and group, which leaves the empty group as the single
         // error.
         s.ObjectMeta.Name = "v2.";
         s.Spec.Group = "";
         s.Spec.Version = "v2";
       }, {"spec.group: Required value: only v1 may have an empty group and it better be legacy corv"}},
      {"priority bounds pass", [](APIService& s) {
         // The highest accepted values, one below the limits named in the messages.
         s.Spec.GroupPriorityMinimum = 19999;
         s.Spec.VersionPriority = 999;
       }, {}},
      {"priority lower bounds pass", [](APIService& s) {
         // The lowest accepted values; zero is tried in the next case.
         s.Spec.GroupPriorityMinimum = 1;
         s.Spec.VersionPriority = 1;
       }, {}},
      {"priorities zero", [](APIService& s) {
         // Both errors are expected together, since a failed group priority does not stop the
         // check of the version priority.
         s.Spec.GroupPriorityMinimum = 0;
         s.Spec.VersionPriority = 0;
       }, {"spec.groupPriorityMinimum: Invalid value: 0: must be positive and less than 20000",
           "spec.versionPriority: Invalid value: 0: must be positive and less than 1000"}},
      {"priorities too high", [](APIService& s) {
         s.Spec.GroupPriorityMinimum = 20000;
         s.Spec.VersionPriority = 1000;
       }, {"spec.groupPriorityMinimum: Invalid value: 20000: must be positive and less than 20000",
           "spec.versionPriority: Invalid value: 1000: must be positive and less than 1000"}},
      {"local with a bundle", [](APIService& s) { s.Spec.CABundle = machinery::reflect::Bytes("abc"); },
       {"spec.caBundle: Invalid value: \"3 bytes\": local APIServices may not have a caBundle"}},
      {"local skipping verification", [](APIService& s) { s.Spec.InsecureSkipTLSVerify = true; },
       {"spec.insecureSkipTLSVerify: Invalid value: true: local APIServices may not have insecureSkipTLSVerify"}},
      {"remote with both bundle and skip", [](APIService& s) {
         // With a Service set the local-only rules do not apply, so the contradiction between
         // bundle and flag is the only error, and it is reported on the flag.
         s.Spec.Service = ServiceReference{"ns", "svc"};
         s.Spec.CABundle = machinery::reflect::Bytes("abc");
         s.Spec.InsecureSkipTLSVerify = true;
       }, {"spec.insecureSkipTLSVerify: Invalid value: true: may not be true if caBundle is present"}},
      {"remote with a bundle only", [](APIService& s) {
         // Shows that it is the combination above that fails, not the bundle as such.
         s.Spec.Service = ServiceReference{"ns", "svc"};
         s.Spec.CABundle = machinery::reflect::Bytes("abc");
       }, {}},
      {"remote without namespace and name", [](APIService& s) { s.Spec.Service = ServiceReference{}; },
       {"spec.service.namespace: Required value", "spec.service.name: Required value"}},
  };
  // The last case sets an empty ServiceReference: the optional is engaged, so the remote branch
  // runs and reports the namespace before the name.
  for (const auto& c : cases) {
    APIService s = Valid();
    c.change(s);
    EXPECT_EQ(Texts(ValidateAPIService(s)), c.want) << c.what;
  }
}

TEST(ValidateAPIService, BadGroupAndVersionForms) {
  APIService s = Valid();
  // Upper-case letters and the underscore are not allowed in a DNS subdomain, and the version
  // below starts with a digit, which a DNS-1035 label may not.
  s.Spec.Group = "Wardle_Example";
  s.Spec.Version = "1alpha";
  // Kept equal to version plus group, so the object is wrong only in the form of these two parts.
  s.ObjectMeta.Name = "1alpha.Wardle_Example";
  auto errs = ValidateAPIService(s);
  bool group = false, version = false;
  // Looks for the fields only, not the texts, because the wording comes from the shared DNS checks
  // and one value may produce several messages.
  for (const auto& e : errs) {
    group = group || e.field == "spec.group";
    version = version || e.field == "spec.version";
  }
  EXPECT_TRUE(group) << testing::PrintToString(Texts(errs));
  EXPECT_TRUE(version) << testing::PrintToString(Texts(errs));
}

TEST(ValidateAPIServiceStatus, OnlyTrueFalseUnknown) {
  APIServiceStatus st;
  // The first entry is valid and the second is not, so the expected index 1 shows that the path
  // follows the position in the list. Both have the same type, which this check does not compare.
  st.Conditions = {{kAvailable, kConditionTrue, {}, "", ""}, {kAvailable, "Yes", {}, "", ""}};
  EXPECT_EQ(Texts(ValidateAPIServiceStatus(st, Path::New("status"))),
            (std::vector<std::string>{
                "status.conditions[1].status: Unsupported value: \"Yes\": supported values: True, False, Unknown"}));
}

}  // namespace
}  // namespace unicorv::aggregator::apis::apiregistration::validation

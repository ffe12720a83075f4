#include "pkg/api/v1/docs.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/types.h"
#include "pkg/api/v1/docs_table.h"
#include "pkg/api/v1/register.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {
namespace {

namespace reflect = machinery::reflect;
namespace runtime = machinery::runtime;
using reflect::Kind;
using reflect::TypeInfo;
using reflect::TypeOf;

// Records of the metadata group and of the object model: documented there,
// and never walked into from here.
const std::set<const TypeInfo*>& ForeignRecords() {
  static const auto* s = new std::set<const TypeInfo*>{
      TypeOf<metav1::TypeMeta>(), TypeOf<metav1::ObjectMeta>(), TypeOf<metav1::ListMeta>(),
      TypeOf<metav1::OwnerReference>(), TypeOf<metav1::Initializers>(), TypeOf<metav1::Initializer>(),
      TypeOf<metav1::Status>(), TypeOf<metav1::StatusDetails>(), TypeOf<metav1::StatusCause>(),
      TypeOf<metav1::LabelSelector>(), TypeOf<metav1::LabelSelectorRequirement>(),
      TypeOf<metav1::ListOptions>(), TypeOf<metav1::ExportOptions>(), TypeOf<metav1::GetOptions>(),
      TypeOf<metav1::DeleteOptions>(), TypeOf<metav1::Preconditions>(), TypeOf<metav1::WatchEvent>(),
      TypeOf<metav1::InternalEvent>(), TypeOf<metav1::APIVersions>(), TypeOf<metav1::APIGroupList>(),
      TypeOf<metav1::APIGroup>(), TypeOf<metav1::APIResourceList>(), TypeOf<metav1::APIResource>(),
      TypeOf<metav1::GroupVersionForDiscovery>(), TypeOf<metav1::ServerAddressByClientCIDR>(),
      TypeOf<runtime::RawExtension>(), TypeOf<runtime::TypeMeta>(), TypeOf<runtime::Unknown>()};
  return *s;
}

void Walk(const TypeInfo* t, std::set<const TypeInfo*>* seen) {
  while (t->kind == Kind::kList || t->kind == Kind::kMap || t->kind == Kind::kOptional) t = t->elem;
  if (t->kind != Kind::kRecord || !t->record || ForeignRecords().count(t) || !seen->insert(t).second) return;
  for (const reflect::Field& f : t->record->fields) Walk(f.type(), seen);
}

// Every core record that the v1 kinds of the core scheme reach through
// their field tables, and the v1 records no kind holds: those carried in
// annotations (the node's pods to avoid, a pod's kernel parameters) and the
// older node resources.
std::set<const TypeInfo*> CoreV1Records() {
  runtime::Scheme scheme;
  EXPECT_TRUE(AddToScheme(&scheme).ok());
  std::set<const TypeInfo*> seen;
  for (const auto& [kind, t] : scheme.KnownTypes(SchemeGroupVersion())) Walk(t, &seen);
  for (const TypeInfo* t : {TypeOf<AvoidPods>(), TypeOf<Sysctl>(), TypeOf<NodeResources>()}) Walk(t, &seen);
  return seen;
}

bool Documented(const reflect::Field& f) { return !f.is_inline() && !f.skip_json() && !f.json_name.empty(); }

TEST(CoreDocs, EveryRecordAndMemberOfTheV1KindsHasAText) {
  std::set<const TypeInfo*> records = CoreV1Records();
  ASSERT_GT(records.size(), 150u);
  EXPECT_TRUE(records.count(TypeOf<v1::PodSpec>()));
  EXPECT_TRUE(records.count(TypeOf<VolumeSource>()));
  EXPECT_FALSE(records.count(TypeOf<api::PodSpec>()));  // internal only
  std::map<std::string, const TypeInfo*> by_name;
  std::vector<std::string> missing;
  for (const TypeInfo* t : records) {
    // Texts are found by record name: two core records of one name would share them.
    EXPECT_TRUE(by_name.emplace(t->name, t).second) << "two records named " << t->name;
    if (DocOf(t->name).empty()) missing.push_back(t->name);
    for (const reflect::Field& f : t->record->fields) {
      if (Documented(f) && DocOf(t->name, f.json_name).empty()) missing.push_back(t->name + "." + f.json_name);
    }
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);

  // And no text is left over for a record or member that is not there
  // (a misspelt wire name documents nothing).
  std::vector<std::string> stale;
  for (std::string_view name : DocumentedRecords()) {
    auto r = by_name.find(std::string(name));
    if (r == by_name.end()) {
      stale.push_back(std::string(name));
      continue;
    }
    std::set<std::string> members;
    for (const reflect::Field& f : r->second->record->fields) {
      if (Documented(f)) members.insert(f.json_name);
    }
    for (const auto& [key, text] : *DocsOf(name)) {
      if (!key.empty() && !members.count(key)) stale.push_back(std::string(name) + "." + key);
    }
  }
  EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
}

TEST(CoreDocs, EachTextIsWrittenOnceAndIsPlainText) {
  size_t rows = 0;
  for (auto part : {docs_internal::VolumeDocs(), docs_internal::ContainerDocs(), docs_internal::PodDocs(),
                    docs_internal::ServiceAndNodeDocs(), docs_internal::ClusterDocs()}) {
    rows += part.size();
    for (const docs_internal::DocRow& row : part) {
      std::string_view text = row.text;
      std::string where = std::string(row.record) + "." + row.key;
      EXPECT_FALSE(text.empty()) << where;
      EXPECT_EQ(text.back(), '.') << where;
      EXPECT_EQ(text.find('\n'), std::string_view::npos) << where;
      EXPECT_NE(text.front(), ' ') << where;
    }
  }
  size_t tabled = 0;
  for (std::string_view name : DocumentedRecords()) tabled += DocsOf(name)->size();
  EXPECT_EQ(rows, tabled) << "a record or member is documented twice";
}

TEST(CoreDocs, Lookups) {
  struct Case {
    std::string_view record, key, text;
  };
  const Case cases[] = {
      {"Pod", "",
       "A group of containers that run together on one node, share its network address and can share volumes; the "
       "scheduler picks the node and the node agent runs them."},
      {"PodSpec", "restartPolicy",
       "When ended containers are started again: \"Always\", \"OnFailure\" or \"Never\"; \"Always\" when empty."},
      {"Probe", "periodSeconds", "Seconds between two checks; 10 when unset."},
      // The two texts the pod table's columns show as well.
      {"PodStatus", "podIP", "IP address allocated to the pod. Routable at least within the cluster. Empty if not yet allocated."},
      {"PodSpec", "nodeName",
       "NodeName is a request to schedule this pod onto a specific node. If it is non-empty, the scheduler simply "
       "schedules this pod onto that node, assuming that it fits resource requirements."},
      {"DaemonEndpoint", "Port", "The port number, from 1 to 65535."},
      {"LocalObjectReference", "name", "The name of the object."},
      // A member promoted from an inline record is that record's.
      {"ConfigMapVolumeSource", "name", ""},
      {"Pod", "kind", ""},
      {"Pod", "nosuch", ""},
      {"NoSuchRecord", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DocOf(c.record, c.key), c.text) << c.record << "." << c.key;

  const DocTable* secret = DocsOf("Secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->size(), 5u);  // the record, metadata, data, stringData and type
  EXPECT_EQ(secret->at(""), DocOf("Secret"));
  EXPECT_EQ(secret->at("stringData"), DocOf("Secret", "stringData"));
  EXPECT_EQ(DocsOf("NoSuchRecord"), nullptr);
  EXPECT_EQ(DocsOf("ObjectMeta"), nullptr);  // the metadata group's

  std::vector<std::string_view> names = DocumentedRecords();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace unicorv::pkg::api::v1

#include "pkg/api/v1/docs.h"

#include <algorithm>
#include <unordered_map>

#include "pkg/api/v1/docs_table.h"

namespace unicorv::pkg::api::v1 {

namespace {

using docs_internal::DocRow;

struct RecordDocs {
  // Views into the static rows: lookups allocate nothing.
  std::unordered_map<std::string_view, std::string_view> by_key;
  DocTable table;
};

struct Index {
  std::unordered_map<std::string_view, RecordDocs> records;
  std::vector<std::string_view> names;
};

const Index& TheIndex() {
  static const Index* index = [] {
    auto* out = new Index();
    for (auto rows : {docs_internal::VolumeDocs(), docs_internal::ContainerDocs(), docs_internal::PodDocs(),
                      docs_internal::ServiceAndNodeDocs(), docs_internal::ClusterDocs()}) {
      for (const DocRow& row : rows) {
        RecordDocs& r = out->records[row.record];
        r.by_key.emplace(row.key, row.text);
        r.table.emplace(row.key, row.text);
      }
    }
    for (const auto& [name, r] : out->records) out->names.push_back(name);
    std::sort(out->names.begin(), out->names.end());
    return out;
  }();
  return *index;
}

}  // namespace

std::string_view DocOf(std::string_view record, std::string_view wire_name) {
  const Index& index = TheIndex();
  auto r = index.records.find(record);
  if (r == index.records.end()) return {};
  auto t = r->second.by_key.find(wire_name);
  return t == r->second.by_key.end() ? std::string_view() : t->second;
}

const DocTable* DocsOf(std::string_view record) {
  const Index& index = TheIndex();
  auto r = index.records.find(record);
  return r == index.records.end() ? nullptr : &r->second.table;
}

std::vector<std::string_view> DocumentedRecords() { return TheIndex().names; }

}  // namespace unicorv::pkg::api::v1

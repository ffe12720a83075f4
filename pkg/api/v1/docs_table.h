// The rows behind the v1 documentation lookup (docs.h), one file per area of
// the core model.
#pragma once

#include <span>

namespace unicorv::pkg::api::v1::docs_internal {

// One text: of the record itself when `key` is empty, else of its JSON
// member `key`.
struct DocRow {
  const char* record;
  const char* key;
  const char* text;
};

std::span<const DocRow> VolumeDocs();
std::span<const DocRow> ContainerDocs();
std::span<const DocRow> PodDocs();
std::span<const DocRow> ServiceAndNodeDocs();
std::span<const DocRow> ClusterDocs();

}  // namespace unicorv::pkg::api::v1::docs_internal

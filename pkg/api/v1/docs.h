// The documentation texts of the v1 core records, for the API documents: one
// text for each record, under the empty key, and one for each of its own JSON
// members, under the member's wire name. Members promoted from an inline
// record are documented under that record ("name" of ConfigMapVolumeSource
// under LocalObjectReference); the object metadata records have their own
// texts in the metadata group.
//
// Thread safety: the tables are built once, on first use, and never change.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::pkg::api::v1 {

// A record's documentation table: the empty key holds the record's own text,
// every other key is a JSON member name.
using DocTable = std::map<std::string, std::string>;

// The text of `record`'s member `wire_name`, or of the record itself when
// `wire_name` is empty; empty when there is none.
std::string_view DocOf(std::string_view record, std::string_view wire_name = {});

// The table of `record`; nullptr when the record has no texts.
const DocTable* DocsOf(std::string_view record);

// The names of the documented records, in byte order.
std::vector<std::string_view> DocumentedRecords();

}  // namespace unicorv::pkg::api::v1

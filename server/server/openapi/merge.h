// Whole-document operations on OpenAPI 2.0 documents (JSON): keeping only
// the paths under given prefixes with the definitions they use, merging one
// document into another with clashing definitions renamed, and comparing
// schemas structurally. The aggregating server combines the documents of
// its delegates and API services with them.
//
// Reference walks keep a set of the definitions already walked, so a
// document whose definitions refer to one another in a cycle (one received
// from an API service, say) is walked once and the walk ends.
//
// Thread safety: none; the caller serialises work on one document.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::server::server::openapi {

// How deep a document received from elsewhere may nest its objects and
// arrays: parsing, walking, comparing, copying and writing one all recurse.
inline constexpr size_t kMaxSpecDepth = 1000;

// A document received from elsewhere (an API service's): a JSON object
// nested at most kMaxSpecDepth levels, else "the OpenAPI document is nested
// deeper than ... levels" or "the OpenAPI document is not a JSON object".
base::Result<rapidjson::Document> ParseSpec(std::string_view json);

// Keeps the paths that start with one of `prefixes` (and the paths
// object's vendor extensions) and the definitions they reach. A document
// without paths is left alone.
void FilterSpecByPaths(rapidjson::Document& spec, const std::vector<std::string>& prefixes);

// Merges `source` into `dest`: its paths (a path both have fails with
// "Unable to merge: Duplicated path %s"), and its definitions, where one
// equal to the destination's of the same name is shared and a different one
// is renamed "<name>_v2", "_v3" ... with every reference to it. `source` is
// not changed.
base::Status MergeSpecs(rapidjson::Document& dest, const rapidjson::Document& source);

// An independent copy of a whole document.
rapidjson::Document CloneSpec(const rapidjson::Document& spec);

// Points every reference to the definition `from` that the paths reach
// (directly or through other definitions) at `to`, and moves the definition
// there; other references stay as they are.
void RenameDefinition(rapidjson::Document& spec, const std::string& from, const std::string& to);

// Structural equality of two schemas (null: absent); descriptions, titles,
// examples and vendor extensions do not count, and a schema with enum values
// or dependencies never equals anything.
bool EqualSchema(const rapidjson::Value* a, const rapidjson::Value* b);

}  // namespace unicorv::server::server::openapi

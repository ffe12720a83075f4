// JSONPath: applies a template (parser.h) to a JSON document and writes the
// selected values as text. Every node maps the current list of values to a
// new list; each top-level node yields one result list, printed with single
// blanks between its values. {range X}BODY{end} repeats BODY for every value
// X selects, with the text after {end} printed once, after the last.
//
// The data is the object model's generic value (machinery/reflect/value.h),
// which is what a decoded JSON document or an unstructured object's map is;
// a typed record is evaluated in its JSON form. DecodeJSON (values.h) reads
// a document the way templates expect its numbers (all floating).
//
// Every evaluation starts from the parsed template and fresh range state, so
// one JSONPath may be executed any number of times, over any data. Each
// range keeps its own state, so nested ranges repeat their bodies in full.
//
// Failures carry kErrNotFound (a missing field) or kErrEvaluate, with the
// comparison errors of values.h passed on; nothing is written when the
// evaluation fails, and a failing writer stops the output where it is.
//
// Thread safety: one JSONPath serves one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/util/jsonpath/item.h"
#include "client/util/jsonpath/parser.h"
#include "machinery/reflect/value.h"

namespace unicorv::client::util::jsonpath {

using Writer = std::function<base::Status(std::string_view)>;

class JSONPath {
 public:
  // `name` appears only in "<name> is an incomplete jsonpath template".
  explicit JSONPath(std::string name) : name_(std::move(name)) {}

  // With true, a field step that finds nothing gives no value instead of
  // failing with "<field> is not found".
  JSONPath& AllowMissingKeys(bool allow) {
    allow_missing_keys_ = allow;
    return *this;
  }

  // Parses the template; on failure no template is kept.
  base::Status Parse(std::string_view text);

  // Finds every value, then writes them.
  base::Status Execute(const Writer& w, const machinery::reflect::Value& data);
  base::Status Execute(std::string* out, const machinery::reflect::Value& data);

  // The result lists; they point into `data`, which must outlive them.
  base::Result<std::vector<std::vector<Item>>> FindResults(const machinery::reflect::Value& data);
  // One result list as one write: the values' texts with blanks between.
  base::Status PrintResults(const Writer& w, const std::vector<Item>& results) const;

 private:
  using Nodes = std::span<const std::unique_ptr<Node>>;
  using Items = std::vector<Item>;

  base::Status Find(Item data, Nodes nodes, std::vector<Items>* results);
  base::Result<Items> Walk(const Items& input, const Node& node);
  base::Result<Items> EvalList(const Items& input, const ListNode& list);
  base::Result<Items> EvalIdentifier(const Items& input, const IdentifierNode& node);
  base::Result<Items> EvalField(const Items& input, const FieldNode& node) const;
  base::Result<Items> EvalArray(const Items& input, const ArrayNode& node) const;
  base::Result<Items> EvalUnion(const Items& input, const UnionNode& node);
  base::Result<Items> EvalFilter(const Items& input, const FilterNode& node);
  static Items EvalWildcard(const Items& input);
  static Items EvalRecursive(const Items& input);
  // One result value as printed: "<no value>" for an absent one.
  static std::string EvalToText(const Item& v);

  std::string name_;
  std::unique_ptr<Parser> parser_;
  bool allow_missing_keys_ = false;

  // Range state of the evaluation under way. Each open range has its own
  // entry, so nested ranges end where they should.
  std::vector<Items> stack_;      // the list current at each open range
  std::vector<bool> last_value_;  // per range being iterated: at its last value
  Items cur_;
  int begin_range_ = 0;       // ranges opened by the node being evaluated
  bool end_of_body_ = false;  // an {end} closed one value's body
};

}  // namespace unicorv::client::util::jsonpath

/*
 * Evaluates a parsed template over a document by passing lists of items from node to node.
 * FindResults resets the range state and calls Find, which runs each top-level node through Walk
 * on the current list and keeps one result list per node; printing starts only once all have been
 * found. A range makes Find call itself with the remaining nodes for each selected value, and the
 * {end} step signals through shared members whether that body is done or the template goes on.
 * Items taken from the document are pointers into it.
 */
#include "client/util/jsonpath/jsonpath.h"

#include <algorithm>

#include "client/util/jsonpath/errors.h"
#include "client/util/jsonpath/values.h"

namespace unicorv::client::util::jsonpath {

using machinery::reflect::Value;

namespace {

base::Status EvalError(std::string message) { return base::Status(kErrEvaluate, std::move(message)); }

// The children a wildcard or recursive descent visits: map values (in key
// order), list elements, a text's bytes.
void AppendChildren(const Item& v, std::vector<Item>* out) {
  if (v.absent()) return;
  const Value& x = v.value();
  switch (x.type()) {
    case Value::Type::kMap:
      for (const auto& [k, e] : x.as_map()) out->push_back(Item::Ref(&e));
      break;
    case Value::Type::kList:
      for (const Value& e : x.as_list()) out->push_back(Item::Ref(&e));
      break;
    case Value::Type::kString:
      // A byte has no place in the document to point at, so each becomes an owned unsigned number:
      // "ab" gives 97 and 98.
      for (unsigned char c : x.as_string()) out->push_back(Item::Own(Value(uint64_t{c})));
      break;
    default:
      break;
  }
}

// Appends in pre-order, each value before what lies below it. Values without children, such as
// numbers and empty lists, are left out, so {"a":[]} gives only the map itself.
void AppendDescendants(const std::vector<Item>& input, std::vector<Item>* out) {
  for (const Item& v : input) {
    if (v.is_null()) continue;
    std::vector<Item> children;
    AppendChildren(v, &children);
    if (children.empty()) continue;
    out->push_back(v);
    AppendDescendants(children, out);
  }
}

}  // namespace

base::Status JSONPath::Parse(std::string_view text) {
  // Dropped first, because the macro returns early on failure and would otherwise leave the former
  // template in place.
  parser_.reset();
  UNICORV_ASSIGN_OR_RETURN(parser_, jsonpath::Parse(name_, text));
  return base::OkStatus();
}

base::Status JSONPath::Execute(const Writer& w, const Value& data) {
  UNICORV_ASSIGN_OR_RETURN(auto results, FindResults(data));
  for (const auto& r : results) UNICORV_RETURN_IF_ERROR(PrintResults(w, r));
  return base::OkStatus();
}

base::Status JSONPath::Execute(std::string* out, const Value& data) {
  return Execute(
      [out](std::string_view s) {
        out->append(s);
        return base::OkStatus();
      },
      data);
}

base::Result<std::vector<std::vector<Item>>> JSONPath::FindResults(const Value& data) {
  if (!parser_) return base::Status(kErrIncomplete, name_ + " is an incomplete jsonpath template");
  // A run that failed may have left these set: {range .missing} raises begin_range_ and then
  // returns with the error.
  stack_.clear();
  last_value_.clear();
  cur_.clear();
  begin_range_ = 0;
  end_of_body_ = false;
  std::vector<Items> results;
  UNICORV_RETURN_IF_ERROR(Find(data.is_null() ? Item() : Item::Ref(&data), parser_->Root->Nodes, &results));
  return results;
}

base::Status JSONPath::Find(Item data, Nodes nodes, std::vector<Items>* results) {
  cur_ = {std::move(data)};
  for (size_t i = 0; i < nodes.size(); ++i) {
    // cur_ is read afresh: an {end} may have restored the list of a range.
    Items input = cur_;
    UNICORV_ASSIGN_OR_RETURN(Items r, Walk(input, *nodes[i]));
    // Set by an {end} before the last value: this call returns, and the caller's loop over the
    // range starts the next value.
    if (end_of_body_) {
      end_of_body_ = false;
      break;  // more values of the innermost range follow
    }
    if (begin_range_ > 0) {
      // This node opened a range: the rest of the template runs once per
      // value. Over no value nothing after the range runs.
      --begin_range_;
      if (r.empty()) {
        // Without a body no {end} will run for this range, so the list saved when it opened is
        // dropped here.
        if (!stack_.empty()) stack_.pop_back();
        break;
      }
      const size_t depth = last_value_.size();
      for (size_t k = 0; k < r.size(); ++k) {
        // An {end} that repeats the body leaves its flag in place, so it is cut off before the
        // next one is pushed. For three values the flags are false, false, true; at the third,
        // {end} goes on within the same nested call, which is why the nodes after it run once.
        last_value_.resize(depth);
        last_value_.push_back(k + 1 == r.size());
        Item v = r[k].is_null() ? Item() : r[k];
        UNICORV_RETURN_IF_ERROR(Find(std::move(v), nodes.subspan(i + 1), results));
      }
      // The last {end} may already have popped this range's flag and, in the nodes after it, an
      // enclosing range's too; the minimum keeps resize from adding one back.
      last_value_.resize(std::min(last_value_.size(), depth));
      break;
    }
    results->push_back(std::move(r));
  }
  return base::OkStatus();
}

base::Status JSONPath::PrintResults(const Writer& w, const std::vector<Item>& results) const {
  if (results.empty()) return base::OkStatus();
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(EvalToText(results[i]));
  }
  return w(text);
}

base::Result<JSONPath::Items> JSONPath::Walk(const Items& input, const Node& node) {
  switch (node.Type()) {
    case NodeType::NodeList:
      return EvalList(input, static_cast<const ListNode&>(node));
    case NodeType::NodeText:
      // A text gives one value even for an empty input. The constants below give one per input
      // value, so {.missing 5} prints nothing when missing keys are allowed.
      return Items{Item::Own(Value(static_cast<const TextNode&>(node).Text))};
    case NodeType::NodeInt:
      return Items(input.size(), Item::Own(Value(static_cast<const IntNode&>(node).Value)));
    case NodeType::NodeFloat:
      return Items(input.size(), Item::Own(Value(static_cast<const FloatNode&>(node).Value)));
    case NodeType::NodeBool:
      return Items(input.size(), Item::Own(Value(static_cast<const BoolNode&>(node).Value)));
    case NodeType::NodeIdentifier:
      return EvalIdentifier(input, static_cast<const IdentifierNode&>(node));
    case NodeType::NodeField:
      return EvalField(input, static_cast<const FieldNode&>(node));
    case NodeType::NodeArray:
      return EvalArray(input, static_cast<const ArrayNode&>(node));
    case NodeType::NodeUnion:
      return EvalUnion(input, static_cast<const UnionNode&>(node));
    case NodeType::NodeWildcard:
      return EvalWildcard(input);
    case NodeType::NodeRecursive:
      return EvalRecursive(input);
    case NodeType::NodeFilter:
      return EvalFilter(input, static_cast<const FilterNode&>(node));
  }
  return EvalError("unexpected node " + node.String());
}

JSONPath::Items JSONPath::EvalWildcard(const Items& input) {
  Items out;
  for (const Item& v : input) {
    if (!v.is_null()) AppendChildren(v, &out);
  }
  return out;
}

JSONPath::Items JSONPath::EvalRecursive(const Items& input) {
  Items out;
  AppendDescendants(input, &out);
  return out;
}

std::string JSONPath::EvalToText(const Item& v) { return FormatItem(v); }

base::Result<JSONPath::Items> JSONPath::EvalList(const Items& input, const ListNode& list) {
  // Each step replaces the list: {.a 5 true 1.5} ends with 1.5 alone. Without steps the input
  // comes back, so {} selects the whole document.
  Items cur = input;
  for (const auto& n : list.Nodes) {
    UNICORV_ASSIGN_OR_RETURN(cur, Walk(cur, *n));
  }
  return cur;
}

base::Result<JSONPath::Items> JSONPath::EvalIdentifier(const Items& input, const IdentifierNode& node) {
  if (node.Name == "range") {
    // Saves the top-level list, not `input`: {end} puts it back, so later nodes start from where
    // the range did. Find acts on the raised count once the rest of this node has selected the
    // values.
    stack_.push_back(cur_);
    ++begin_range_;
    return input;
  }
  if (node.Name == "end") {
    // The range is still open here, so its entry in stack_ stays for the {end} of a later value.
    if (!last_value_.empty() && !last_value_.back()) {
      end_of_body_ = true;
      return Items{};
    }
    // After the last value the template goes on over the list current at
    // the range.
    if (!last_value_.empty()) last_value_.pop_back();
    if (stack_.empty()) return EvalError("not in range, nothing to end");
    cur_ = std::move(stack_.back());
    stack_.pop_back();
    return Items{};
  }
  return EvalError("unrecognized identifier " + node.Name);
}

base::Result<JSONPath::Items> JSONPath::EvalField(const Items& input, const FieldNode& node) const {
  Items out;
  // No input is no failure: {.items[*].name} over an empty list gives nothing.
  if (input.empty()) return out;
  for (const Item& v : input) {
    if (v.absent() || !v.value().is_map()) continue;
    if (const Value* e = v.value().Find(node.Value)) out.push_back(Item::Ref(e));
  }
  // One hit is enough: values without the field drop out silently as long as another has it.
  if (out.empty() && !allow_missing_keys_) return base::Status(kErrNotFound, node.Value + " is not found");
  return out;
}

base::Result<JSONPath::Items> JSONPath::EvalArray(const Items& input, const ArrayNode& node) const {
  Items out;
  for (const Item& v : input) {
    if (v.is_null()) continue;
    if (v.absent() || !v.value().is_list()) {
      return EvalError(std::string(ItemTypeName(v)) + " is not array or slice");
    }
    const auto& list = v.value().as_list();
    const int64_t n = static_cast<int64_t>(list.size());
    int64_t start = node.Params[0].Known ? node.Params[0].Value : 0;
    // Negative bounds count from the end: with length 3, [-2:] starts at 1, while [-5:] becomes -2
    // and fails below with -2 in the message.
    if (start < 0) start += n;
    int64_t end = node.Params[1].Known ? node.Params[1].Value : n;
    if (end < 0) end += n;
    // Tested before the bounds, so [5:5] over three elements is empty and no error.
    if (start == end) continue;
    if (start >= n || start < 0) {
      return EvalError("array index out of bounds: index " + std::to_string(start) + ", length " + std::to_string(n));
    }
    if (end > n) {
      return EvalError("array index out of bounds: index " + std::to_string(end - 1) + ", length " +
                       std::to_string(n));
    }
    // An end before the start selects nothing; the third parameter selects
    // nothing more.
    for (int64_t i = start; i < end; ++i) out.push_back(Item::Ref(&list[static_cast<size_t>(i)]));
  }
  return out;
}

base::Result<JSONPath::Items> JSONPath::EvalUnion(const Items& input, const UnionNode& node) {
  Items out;
  for (const auto& alt : node.Nodes) {
    // Results are grouped by alternative, not by input: ['name','id'] over two items gives both
    // names, then both ids.
    UNICORV_ASSIGN_OR_RETURN(Items r, EvalList(input, *alt));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

base::Result<JSONPath::Items> JSONPath::EvalFilter(const Items& input, const FilterNode& node) {
  Items out;
  for (const Item& v : input) {
    if (v.absent() || !v.value().is_list()) {
      return EvalError(FormatItem(v) + " is not array or slice and cannot be filtered");
    }
    for (const Value& e : v.value().as_list()) {
      // Each element is judged alone, as a list of one, which also makes a constant on either side
      // yield exactly one value.
      Items one{Item::Ref(&e)};
      auto left = EvalList(one, *node.Left);
      if (node.Operator == "exists") {
        // An error such as a missing field counts as not existing; a field that holds null does
        // exist.
        if (left.ok() && !left->empty()) out.push_back(one[0]);
        continue;
      }
      if (!left.ok()) return left.status();
      if (left->size() != 1) return EvalError("can only compare one element at a time");
      UNICORV_ASSIGN_OR_RETURN(Items right, EvalList(one, *node.Right));
      if (right.size() != 1) return EvalError("can only compare one element at a time");
      const Item& a = (*left)[0];
      const Item& b = right[0];
      base::Result<bool> pass = false;
      const std::string& op = node.Operator;
      if (op == "<") {
        pass = Lt(a, b);
      } else if (op == ">") {
        pass = Gt(a, b);
      } else if (op == "==") {
        pass = Eq(a, b);
      } else if (op == "!=") {
        pass = Ne(a, b);
      } else if (op == "<=") {
        pass = Le(a, b);
      } else if (op == ">=") {
        pass = Ge(a, b);
      } else {
        return EvalError("unrecognized filter operator " + op);
      }
      if (!pass.ok()) return pass.status();
      if (*pass) out.push_back(one[0]);
    }
  }
  return out;
}

}  // namespace unicorv::client::util::jsonpath

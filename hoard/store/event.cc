/*
 * Converts events and their nodes to JSON text and reads them back from parsed JSON. Writing
 * streams members into one buffer and leaves out those that hold their default, so reading treats
 * a missing member as that default and starts from a fresh value. Nodes recurse through their
 * children in both directions, but only the reader limits the depth. A read stops at its first
 * error and returns it in place of a partly filled event.
 */
#include "hoard/store/event.h"

#include <fmt/format.h>

#include <algorithm>

#include "hoard/store/json_internal.h"

namespace unicorv::hoard::store {

// Sorts this one level only; the children inside each node keep their order. Nodes with equal keys
// may end up in either order.
void SortNodes(std::vector<NodeExtern>& nodes) {
  std::sort(nodes.begin(), nodes.end(),
            [](const NodeExtern& a, const NodeExtern& b) { return a.Key < b.Key; });
}

// A set counts as a creation only while PrevNode is empty, so code that builds a set event over an
// existing node has to fill PrevNode in.
bool Event::IsCreated() const {
  return Action == kCreate || (Action == kSet && !PrevNode.has_value());
}

Event Event::Clone() const {
  Event c = *this;
  c.Refresh = false;
  return c;
}

// The string is built with the buffer's explicit size, so its length does not depend on a
// terminating NUL.
std::string EventToJson(const Event& e) {
  rapidjson::StringBuffer buf;
  json_internal::Writer w(buf);
  json_internal::WriteEvent(w, e);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string NodeExternToJson(const NodeExtern& n) {
  rapidjson::StringBuffer buf;
  json_internal::Writer w(buf);
  json_internal::WriteNodeExtern(w, n);
  return std::string(buf.GetString(), buf.GetSize());
}

namespace json_internal {

void WriteNodeExtern(Writer& w, const NodeExtern& n) {
  w.StartObject();
  if (!n.Key.empty()) {
    w.Key("key");
    String(w, n.Key);
  }
  // Tests whether a value is present, not whether it is empty: a file holding "" still gets its
  // "value" member, while a node without a value gets none.
  if (n.Value) {
    w.Key("value");
    String(w, *n.Value);
  }
  if (n.Dir) {
    w.Key("dir");
    w.Bool(true);
  }
  if (n.Expiration) {
    w.Key("expiration");
    String(w, FormatTime(n.Expiration));
  }
  // Zero doubles as "not set" here and for the two indexes below, so a zero is never written.
  // Reading the text back yields zero again, as that is the field's initial value.
  if (n.TTL != 0) {
    w.Key("ttl");
    w.Int64(n.TTL);
  }
  if (!n.Nodes.empty()) {
    w.Key("nodes");
    w.StartArray();
    for (const auto& c : n.Nodes) WriteNodeExtern(w, c);
    w.EndArray();
  }
  if (n.ModifiedIndex != 0) {
    w.Key("modifiedIndex");
    w.Uint64(n.ModifiedIndex);
  }
  if (n.CreatedIndex != 0) {
    w.Key("createdIndex");
    w.Uint64(n.CreatedIndex);
  }
  w.EndObject();
}

void WriteEvent(Writer& w, const Event& e) {
  w.StartObject();
  w.Key("action");
  String(w, e.Action);
  if (e.Node) {
    w.Key("node");
    WriteNodeExtern(w, *e.Node);
  }
  if (e.PrevNode) {
    w.Key("prevNode");
    WriteNodeExtern(w, *e.PrevNode);
  }
  if (e.Refresh) {
    w.Key("refresh");
    w.Bool(true);
  }
  w.EndObject();
}

namespace {

// Folds an explicit null into "missing", which gives all readers below the same rule for both. The
// pointer refers into obj and is valid only as long as that member stays in place.
const rapidjson::Value* Member(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

base::Status WrongType(const char* key, const char* want) {
  return base::InvalidArgument(fmt::format("member \"{}\" is not {}", key, want));
}

}  // namespace

base::Status ReadString(const rapidjson::Value& obj, const char* key, std::string* out) {
  const auto* v = Member(obj, key);
  if (!v) return base::OkStatus();
  if (!v->IsString()) return WrongType(key, "a string");
  // Copies by length, so a string with an embedded NUL arrives whole.
  out->assign(v->GetString(), v->GetStringLength());
  return base::OkStatus();
}

base::Status ReadUint64(const rapidjson::Value& obj, const char* key, uint64_t* out) {
  const auto* v = Member(obj, key);
  if (!v) return base::OkStatus();
  // Judges the parsed number: -1 is refused here, and so is a fractional number such as 1.5.
  if (!v->IsUint64()) return WrongType(key, "an unsigned integer");
  *out = v->GetUint64();
  return base::OkStatus();
}

base::Status ReadInt64(const rapidjson::Value& obj, const char* key, int64_t* out) {
  const auto* v = Member(obj, key);
  if (!v) return base::OkStatus();
  if (!v->IsInt64()) return WrongType(key, "an integer");
  *out = v->GetInt64();
  return base::OkStatus();
}

base::Status ReadBool(const rapidjson::Value& obj, const char* key, bool* out) {
  const auto* v = Member(obj, key);
  if (!v) return base::OkStatus();
  if (!v->IsBool()) return WrongType(key, "a boolean");
  *out = v->GetBool();
  return base::OkStatus();
}

base::Result<NodeExtern> ReadNodeExtern(const rapidjson::Value& v, int depth) {
  // The outermost node has depth 0, so depths 0 to 64 are read and 65 is refused. Checking before
  // anything else bounds the recursion below.
  if (depth > kMaxDepth) return base::InvalidArgument("nodes are nested too deeply");
  if (!v.IsObject()) return base::InvalidArgument("node is not an object");
  NodeExtern n;
  UNICORV_RETURN_IF_ERROR(ReadString(v, "key", &n.Key));
  // Read by hand because the target is optional: ReadString into a plain string could not tell a
  // missing value from "".
  if (const auto* val = Member(v, "value")) {
    if (!val->IsString()) return WrongType("value", "a string");
    n.Value = std::string(val->GetString(), val->GetStringLength());
  }
  UNICORV_RETURN_IF_ERROR(ReadBool(v, "dir", &n.Dir));
  if (const auto* exp = Member(v, "expiration")) {
    if (!exp->IsString()) return WrongType("expiration", "a string");
    UNICORV_ASSIGN_OR_RETURN(auto t, ParseTime(std::string_view(exp->GetString(), exp->GetStringLength())));
    // The zero time parses to nullopt, so such a node comes out the same as one with no expiration
    // member.
    n.Expiration = t;
  }
  UNICORV_RETURN_IF_ERROR(ReadInt64(v, "ttl", &n.TTL));
  if (const auto* nodes = Member(v, "nodes")) {
    if (!nodes->IsArray()) return WrongType("nodes", "an array");
    for (const auto& c : nodes->GetArray()) {
      UNICORV_ASSIGN_OR_RETURN(auto child, ReadNodeExtern(c, depth + 1));
      n.Nodes.push_back(std::move(child));
    }
  }
  UNICORV_RETURN_IF_ERROR(ReadUint64(v, "modifiedIndex", &n.ModifiedIndex));
  UNICORV_RETURN_IF_ERROR(ReadUint64(v, "createdIndex", &n.CreatedIndex));
  return n;
}

// Both nodes are optional, and an empty object reads as an event with default fields. HoardIndex
// is not part of the text and stays 0.
base::Result<Event> ReadEvent(const rapidjson::Value& v) {
  if (!v.IsObject()) return base::InvalidArgument("event is not an object");
  Event e;
  UNICORV_RETURN_IF_ERROR(ReadString(v, "action", &e.Action));
  if (const auto* n = Member(v, "node")) {
    UNICORV_ASSIGN_OR_RETURN(auto node, ReadNodeExtern(*n));
    e.Node = std::move(node);
  }
  if (const auto* n = Member(v, "prevNode")) {
    UNICORV_ASSIGN_OR_RETURN(auto node, ReadNodeExtern(*n));
    e.PrevNode = std::move(node);
  }
  UNICORV_RETURN_IF_ERROR(ReadBool(v, "refresh", &e.Refresh));
  return e;
}

}  // namespace json_internal
}  // namespace unicorv::hoard::store

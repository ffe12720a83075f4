// JSON pieces shared by the event text and the snapshot codec.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/status.h"
#include "hoard/store/event.h"

namespace unicorv::hoard::store::json_internal {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteNodeExtern(Writer& w, const NodeExtern& n);
void WriteEvent(Writer& w, const Event& e);

// The event nodes the store writes hold no child nodes (a write event
// carries each node's own form only), so nesting deeper than this is no
// event of ours. The reader recurses: it is refused well before the stack
// could run out.
inline constexpr int kMaxDepth = 64;

base::Result<NodeExtern> ReadNodeExtern(const rapidjson::Value& v, int depth = 0);
base::Result<Event> ReadEvent(const rapidjson::Value& v);

// Typed member readers: a missing member or null leaves *out unchanged; a
// member of another type is an error naming `key`.
base::Status ReadString(const rapidjson::Value& obj, const char* key, std::string* out);
base::Status ReadUint64(const rapidjson::Value& obj, const char* key, uint64_t* out);
base::Status ReadInt64(const rapidjson::Value& obj, const char* key, int64_t* out);
base::Status ReadBool(const rapidjson::Value& obj, const char* key, bool* out);

inline void String(Writer& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

}  // namespace unicorv::hoard::store::json_internal

// A resource record being changed under its lock (read with its ETag).
#pragma once

#include <rapidjson/document.h>

#include <initializer_list>
#include <string>

#include "base/status.h"
#include "pkg/cloudprovider/providers/azure/azure.h"

namespace unicorv::pkg::cloudprovider::azure {

class Cloud::Record {
 public:
  rapidjson::Document doc;
  std::string etag;      // sent in If-Match; "" for a new record
  bool created = false;  // not there before: written even when unchanged
  bool remove = false;   // set by a change: delete the record instead
  // Set when Obj or Arr met a member of another type (other than null):
  // the record goes back whole, so taking it as empty would write away
  // what the cloud holds there. The change is then not written.
  base::Status shape;
  rapidjson::Document::AllocatorType& a() { return doc.GetAllocator(); }
  // The object at `keys`, made (as empty objects) where missing or null.
  rapidjson::Value& Obj(std::initializer_list<const char*> keys);
  // The array member `key` of `obj`, made empty where missing or null.
  rapidjson::Value& Arr(rapidjson::Value& obj, const char* key);

 private:
  void Misshapen(const char* key, const char* want);
};

// The value at `keys` below `v`, or null.
const rapidjson::Value* Path(const rapidjson::Value& v, std::initializer_list<const char*> keys);

}  // namespace unicorv::pkg::cloudprovider::azure

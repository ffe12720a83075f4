/*
 * Moves resource versions between the number the store uses and the text in an object's metadata.
 * Reading and writing go through the metadata accessors, so a type without metadata yields their
 * error and is left as it was.
 */
#include "server/storage/hoard/api_object_versioner.h"

#include <string>

#include "base/log.h"
#include "machinery/api/meta/accessor.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::hoard {

namespace meta = machinery::api::meta;

namespace {
// Revision 0 is written as "", the form ObjectResourceVersion reads back as 0, so the two
// directions agree.
std::string Text(uint64_t rv) { return rv == 0 ? std::string() : std::to_string(rv); }
}  // namespace

base::Result<uint64_t> APIObjectVersioner::ObjectResourceVersion(runtime::Object& obj) const {
  auto m = meta::Accessor(obj);
  if (!m.ok()) return m.status();
  const std::string& v = (*m)->ResourceVersion;
  if (v.empty()) return uint64_t{0};
  return ParseResourceVersionNumber(v);
}

base::Status APIObjectVersioner::UpdateList(runtime::Object& list, uint64_t rv) const {
  auto l = meta::ListAccessor(list);
  if (!l.ok()) return l.status();
  l->SetResourceVersion(Text(rv));
  return base::OkStatus();
}

base::Status APIObjectVersioner::UpdateObject(runtime::Object& obj, uint64_t rv) const {
  auto m = meta::Accessor(obj);
  if (!m.ok()) return m.status();
  (*m)->ResourceVersion = Text(rv);
  return base::OkStatus();
}

int APIObjectVersioner::CompareResourceVersion(runtime::Object& a, runtime::Object& b) const {
  auto av = ObjectResourceVersion(a);
  // There is no error result to return, and any answer would give a false order, so an unreadable
  // version ends the process.
  if (!av.ok()) base::LogFatal("resource version of {} unreadable: {}", a.TypeName(), av.status().message());
  auto bv = ObjectResourceVersion(b);
  if (!bv.ok()) base::LogFatal("resource version of {} unreadable: {}", b.TypeName(), bv.status().message());
  if (*av == *bv) return 0;
  return *av < *bv ? -1 : 1;
}

const APIObjectVersioner& Versioner() {
  // Initialization of a function's static is thread-safe, so the first calls may come from several
  // threads at once.
  static const APIObjectVersioner v;
  return v;
}

}  // namespace unicorv::server::storage::hoard

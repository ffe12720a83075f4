// Small checks of records and of the file system.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::util {

// Whether every optional (reference) member of the record is absent; other
// members are not looked at. A null record gives true.
bool AllPtrFieldsNil(const machinery::reflect::TypeInfo* t, const void* record);
template <typename T>
bool AllPtrFieldsNil(const T* record) {
  return AllPtrFieldsNil(machinery::reflect::TypeOf<T>(), record);
}

// Following symbolic links: true when the path exists, false (and OK) when
// it does not, an error for any other failure.
base::Result<bool> FileExists(const std::string& path);
// The same without following a final link: a dangling link exists.
base::Result<bool> FileOrSymlinkExists(const std::string& path);
// Entry names in file-system order, without reading their attributes; the
// empty path is ".". A read error comes with the names read before it.
struct DirNames {
  std::vector<std::string> names;
  base::Status err;
};
DirNames ReadDirNoStat(const std::string& dir);

}  // namespace unicorv::pkg::util

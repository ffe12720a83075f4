// The documentation texts of the metadata group's option records (list, get,
// export and delete options and the delete preconditions): the query
// parameters that the API documents list are read off these records, each
// described by the text of its JSON member.
//
// Thread safety: the tables are built once, on first use, and never change.
#pragma once

#include <map>
#include <string>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::apis::meta::v1 {

// JSON member name to text.
using OptionDocTable = std::map<std::string, std::string>;

// The table of the option record `t`; nullptr for any other type.
const OptionDocTable* OptionDocsOf(const reflect::TypeInfo* t);

}  // namespace unicorv::machinery::apis::meta::v1

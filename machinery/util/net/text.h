// The text helpers the network utilities use, from base.
#pragma once

#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::machinery::util::net {

using base::strings::Quote;
using base::strings::ToLower;
using base::strings::TrimSpace;

}  // namespace unicorv::machinery::util::net

// Unicode character classes the template scanner needs: a word is made of
// "_", letters and decimal digits of any script.
#pragma once

#include <cstdint>

namespace unicorv::client::util::jsonpath {

// General category L (any letter).
bool IsLetter(uint32_t cp);
// General category Nd (a decimal digit of any script).
bool IsDecimalDigit(uint32_t cp);

}  // namespace unicorv::client::util::jsonpath

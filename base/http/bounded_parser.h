// An HTTP/1 message parser that refuses a header field too long for the
// message type to hold, with the header-limit error, instead of throwing
// from inside the parse: Beast's fields keep a field's name and value
// lengths in 16 bits.
//
// Thread safety: as Beast's parser (one thread at a time).
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>

namespace unicorv::base::http {

// The longest header field, counted as sent ("Name: value"): 64 KiB - 1.
inline constexpr size_t kMaxFieldBytes = 65535;

inline bool FieldTooLarge(size_t name_bytes, size_t value_bytes) {
  return name_bytes + 2 + value_bytes > kMaxFieldBytes;
}

template <bool isRequest>
class BoundedParser final : public boost::beast::http::parser<isRequest, boost::beast::http::string_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (FieldTooLarge(name_string.size(), value.size())) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using BoundedRequestParser = BoundedParser<true>;
using BoundedResponseParser = BoundedParser<false>;

}  // namespace unicorv::base::http

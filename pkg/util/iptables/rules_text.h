// Pieces of iptables-restore text shared by the service proxy and the
// agent's host-port manager: hashed chain-name suffixes and the line writer.
//
// Thread safety: stateless.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::pkg::util::iptables {

// First 16 characters of base32(SHA-256(parts joined)).
std::string HashParts(std::initializer_list<std::string_view> parts);

// Appends the words joined by single blanks and a line feed; no words, no line.
void WriteLine(std::string* buf, const std::vector<std::string>& words);

}  // namespace unicorv::pkg::util::iptables

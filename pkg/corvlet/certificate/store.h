// The agent's certificate and key on disk: each new pair in a time-stamped
// file of its own (<prefix>-YYYY-MM-DD-HH-MM-SS.pem, 0600, the certificate
// block then the key block, each in the standard PEM form), the pair in
// use selected by the link
// <prefix>-current.pem, switched through <prefix>-updated.pem so a crash
// mid-switch is finished at the next start. Separate certificate and key
// files (given ones, then <prefix>.crt and <prefix>.key) are read when no
// pair is selected. Of the time-stamped files only the current and the one
// before it are kept.
//
// Thread safety: none; one writer (the certificate manager) at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::corvlet::certificate {

// One TLS identity: the chain (PEM, leaf first), its key (PEM) and the
// leaf's validity.
struct TLSCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::chrono::system_clock::time_point not_before, not_after;
};

// The store holds no pair at all.
inline constexpr base::ErrorKind kNoCertKey{base::Code::kNotFound, "no cert/key"};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<TLSCertificate> Current() = 0;
  // Writes the first certificate block and the first key block, selects them.
  virtual base::Result<TLSCertificate> Update(const std::string& cert_pem, const std::string& key_pem) = 0;
};

// `now` names the time-stamped files (local time); null: the system clock.
base::Result<std::unique_ptr<Store>> NewFileStore(std::string prefix, std::string cert_dir, std::string key_dir,
                                                  std::string cert_file, std::string key_file,
                                                  std::function<std::chrono::system_clock::time_point()> now = {});

// A pair from PEM text: every CERTIFICATE block forms the chain, the first
// key block must belong to the first certificate.
base::Result<TLSCertificate> ParsePair(const std::string& cert_pem, const std::string& key_pem);

// The PEM blocks of `text`, each whole ("-----BEGIN ...-----" to "END").
std::vector<std::pair<std::string, std::string>> PEMBlocks(std::string_view text);  // (label, block)

}  // namespace unicorv::pkg::corvlet::certificate

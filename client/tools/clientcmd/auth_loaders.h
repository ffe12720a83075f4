// Asking a person for credentials: the user name from an input stream, the
// password from the terminal without echo; and the legacy auth-info file
// that remembers the answers.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "base/status.h"
#include "client/tools/auth/clientauth.h"
#include "client/tools/clientcmd/rest_config.h"

namespace unicorv::client::tools::clientcmd {

// Reads a password without echoing it; the terminal one by default.
using PasswordReader = std::function<base::Result<std::string>()>;
base::Result<std::string> ReadTerminalPassword();

// Prints "Please enter <field>: " to `out`; reads one white-space-delimited
// token from `in` when `from_stream`, else a password through `password`.
base::Result<std::string> PromptForString(const std::string& field, std::istream* in, bool from_stream,
                                          std::ostream& out, const PasswordReader& password);

class PromptingAuthLoader {
 public:
  explicit PromptingAuthLoader(std::istream* reader, std::ostream* out = nullptr, PasswordReader password = nullptr);

  base::Result<auth::Info> Prompt() const;
  // An existing file is read; otherwise the person is asked and the answers
  // are written to the file (0600). A failed write is returned with the
  // answers.
  base::Result<auth::Info> LoadAuth(const std::string& path, base::Status* write_error) const;

 private:
  std::istream* reader_;
  std::ostream* out_;
  PasswordReader password_;
};

// `config` with the file's credentials and trust settings in place (empty
// ones included); Insecure only when the file sets it.
RestConfig MergeWithConfig(const auth::Info& info, const RestConfig& config);

}  // namespace unicorv::client::tools::clientcmd

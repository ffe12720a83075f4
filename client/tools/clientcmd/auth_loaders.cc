/*
 * Obtains a user name and password from a person and turns legacy auth-info records into REST
 * settings. LoadAuth tries the file first and falls back to Prompt, which asks through
 * PromptForString for the name and then the password, and stores the answers for the next run.
 * MergeWithConfig lays such a record over an existing configuration.
 */
#include "client/tools/clientcmd/auth_loaders.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "base/file.h"
#include "client/tools/clientcmd/loader.h"
#include "machinery/reflect/json.h"

namespace unicorv::client::tools::clientcmd {

base::Result<std::string> ReadTerminalPassword() {
  termios old{};
  // Fails when standard input is not a terminal, such as a pipe; the line is then read with no
  // mode to change or restore.
  bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter that ended the input was not echoed, so the cursor is moved on here.
    std::cout << "\n" << std::flush;
  }
  if (!ok) return base::UnknownError("EOF");
  return line;
}

base::Result<std::string> PromptForString(const std::string& field, std::istream* in, bool from_stream,
                                          std::ostream& out, const PasswordReader& password) {
  out << "Please enter " << field << ": " << std::flush;
  if (from_stream) {
    std::string token;
    if (in == nullptr || !(*in >> token)) return base::UnknownError("EOF");
    return token;
  }
  return password ? password() : ReadTerminalPassword();
}

PromptingAuthLoader::PromptingAuthLoader(std::istream* reader, std::ostream* out, PasswordReader password)
    : reader_(reader), out_(out ? out : &std::cout), password_(std::move(password)) {}

base::Result<auth::Info> PromptingAuthLoader::Prompt() const {
  auth::Info info;
  UNICORV_ASSIGN_OR_RETURN(info.User, PromptForString("Username", reader_, true, *out_, password_));
  UNICORV_ASSIGN_OR_RETURN(info.Password, PromptForString("Password", nullptr, false, *out_, password_));
  return info;
}

base::Result<auth::Info> PromptingAuthLoader::LoadAuth(const std::string& path, base::Status* write_error) const {
  *write_error = base::OkStatus();
  auto existing = auth::LoadFromFile(path);
  // Only a missing file leads to the prompt; another failure is returned as it is, and the file is
  // not overwritten.
  if (existing.ok() || !IsNotExist(existing.status())) return existing;
  UNICORV_ASSIGN_OR_RETURN(auth::Info info, Prompt());
  auto data = machinery::reflect::ToJson(info);
  if (!data.ok()) {
    *write_error = data.status();
    // The answers still go back, so a failure to store them does not lose what was typed.
    return info;
  }
  *write_error = base::WriteFileAtomic(path, *data, 0600);
  return info;
}

RestConfig MergeWithConfig(const auth::Info& info, const RestConfig& config) {
  RestConfig out = config;
  out.Username = info.User;
  out.Password = info.Password;
  out.CAFile = info.CAFile;
  out.CertFile = info.CertFile;
  out.KeyFile = info.KeyFile;
  out.BearerToken = info.BearerToken;
  if (info.Insecure) out.Insecure = *info.Insecure;
  return out;
}

}  // namespace unicorv::client::tools::clientcmd

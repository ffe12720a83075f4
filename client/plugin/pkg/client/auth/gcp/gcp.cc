#include "base/mutex.h"
#include "client/plugin/pkg/client/auth/gcp/gcp.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/thread_annotations.h"
#include "client/plugin/pkg/client/auth/gcp/default_credentials.h"
#include "client/plugin/pkg/client/auth/gcp/expiry.h"
#include "client/util/jsonpath/errors.h"
#include "client/util/jsonpath/jsonpath.h"
#include "client/util/jsonpath/values.h"
#include "machinery/reflect/yaml.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {
namespace {

namespace rest = ::unicorv::client::rest;
namespace jsonpath = ::unicorv::client::util::jsonpath;
namespace exec = ::unicorv::pkg::util::exec;
using Settings = std::map<std::string, std::string>;
using base::strings::Quote;

// The early-expiry margin: a token this close to its expiry is not reused.
constexpr auto kExpiryDelta = std::chrono::seconds(10);

const std::string* Find(const Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}
std::string Get(const Settings& s, const char* key, std::string_view fallback = "") {
  const std::string* v = Find(s, key);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

struct Token {
  std::string access_token;
  std::optional<Expiry> expiry;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<Token> Fetch() = 0;
};

// The evaluation error as far as it names only the template: other
// messages may quote the command's output.
std::string TemplateError(const base::Status& st) {
  if (base::Is(st, jsonpath::kErrParse) || base::Is(st, jsonpath::kErrNotFound) ||
      base::Is(st, jsonpath::kErrIncomplete)) {
    return st.message();
  }
  return st.kind() ? std::string(st.kind()->message()) : "the template does not apply to the output";
}

class CommandTokenSource final : public TokenSource {
 public:
  CommandTokenSource(std::string cmd, std::vector<std::string> args, std::string token_key, std::string expiry_key,
                     std::string time_fmt, base::clock::Clock* clock, std::chrono::nanoseconds timeout,
                     size_t max_output)
      : cmd_(std::move(cmd)), args_(std::move(args)), token_key_(std::move(token_key)),
        expiry_key_(std::move(expiry_key)), time_fmt_(std::move(time_fmt)), clock_(clock), timeout_(timeout),
        max_output_(max_output) {}

  base::Result<Token> Fetch() override {
    std::string full = cmd_;
    for (const auto& a : args_) full += " " + a;
    auto output = Run();
    if (!output.ok()) {
      return base::Unavailable(
          fmt::format("error executing access token command {}: err={}", Quote(full), output.status().message()));
    }
    auto token = Parse(*output);
    if (!token.ok()) {
      return base::Status(token.status().code(), fmt::format("error parsing output for access token command {}: {}",
                                                             Quote(full), token.status().message()));
    }
    return token;
  }

 private:
  base::Result<std::string> Run() {
    auto runner = exec::New();
    // Shared with the timer, whose callback may still run after Run returns.
    std::shared_ptr<exec::Cmd> cmd = runner->Command(cmd_, args_);
    std::string out;
    bool too_large = false;
    cmd->SetStdout([&](std::string_view s) {
      if (out.size() + s.size() > max_output_) {
        too_large = true;
        return;
      }
      out.append(s);
    });
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock_->AfterFunc(timeout_, [timed_out, cmd] {
      *timed_out = true;
      cmd->Stop();
    });
    exec::RunError err = cmd->Run();
    timer->Stop();
    if (*timed_out) {
      return base::DeadlineExceeded(
          fmt::format("timed out after {}s", std::chrono::duration<double>(timeout_).count()));
    }
    if (!err.ok()) return err.status;
    if (too_large) return base::ResourceExhausted(fmt::format("output larger than {} bytes", max_output_));
    return out;
  }

  // Errors name the templates, never the output.
  base::Result<Token> Parse(const std::string& output) const {
    std::string json;
    if (!machinery::reflect::YamlToJson(output, &json).ok()) {
      return base::InvalidArgument("the output is neither JSON nor YAML");
    }
    auto data = jsonpath::DecodeJSON(json);
    if (!data.ok()) return base::InvalidArgument("the output is neither JSON nor YAML");
    Token t;
    UNICORV_ASSIGN_OR_RETURN(t.access_token, Evaluate("token-key", token_key_, *data));
    if (t.access_token.find_first_of("\r\n") != std::string::npos) {
      return base::InvalidArgument("the access token holds a line break");
    }
    UNICORV_ASSIGN_OR_RETURN(std::string expiry, Evaluate("expiry-key", expiry_key_, *data));
    auto parsed = time_fmt_.empty() ? ParseRFC3339(expiry) : ParseLayout(time_fmt_, expiry);
    if (parsed.ok()) {
      t.expiry = *parsed;
    } else {
      UNICORV_V(4)("Failed to parse token expiry from {} (fmt={}): {}", expiry,
                   time_fmt_.empty() ? "RFC 3339" : time_fmt_, parsed.status().message());
    }
    return t;
  }

  static base::Result<std::string> Evaluate(const char* name, const std::string& tmpl,
                                            const machinery::reflect::Value& data) {
    jsonpath::JSONPath jp(name);
    std::string out;
    base::Status st = jp.Parse(tmpl);
    if (st.ok()) st = jp.Execute(&out, data);
    if (!st.ok()) return base::InvalidArgument(fmt::format("error parsing {} {}: {}", name, Quote(tmpl), TemplateError(st)));
    return out;
  }

  std::string cmd_;
  std::vector<std::string> args_;
  std::string token_key_, expiry_key_, time_fmt_;
  base::clock::Clock* clock_;
  std::chrono::nanoseconds timeout_;
  size_t max_output_;
};

// The last token, in memory and in the file.
class CachedTokenSource {
 public:
  CachedTokenSource(std::unique_ptr<TokenSource> source, Token stored, Settings cache,
                    std::shared_ptr<rest::AuthProviderConfigPersister> persister, base::clock::Clock* clock)
      : source_(std::move(source)), token_(std::move(stored)), cache_(std::move(cache)),
        persister_(std::move(persister)), clock_(clock) {}

  base::Result<std::string> AccessToken() EXCLUDES(lk_) {
    {
      base::MutexLock l(lk_);
      // A token without a known expiry is never reused.
      if (!token_.access_token.empty() && token_.expiry && token_.expiry->at > clock_->Now() + kExpiryDelta) {
        return token_.access_token;
      }
    }
    UNICORV_ASSIGN_OR_RETURN(Token fresh, source_->Fetch());
    Settings table = cache_;
    table[kAccessToken] = fresh.access_token;
    table[kExpiry] = fresh.expiry ? FormatRFC3339(*fresh.expiry) : "";
    {
      base::MutexLock l(lk_);
      token_ = fresh;
    }
    Persist(table);
    return fresh.access_token;
  }

  // The cluster refused `rejected`: forget it unless a newer token replaced
  // it meanwhile. The rest of the settings stay.
  void Drop(const std::string& rejected) EXCLUDES(lk_) {
    {
      base::MutexLock l(lk_);
      if (token_.access_token != rejected) return;
      token_ = Token{};
    }
    Settings table = cache_;
    table.erase(kAccessToken);
    table.erase(kExpiry);
    Persist(table);
  }

 private:
  void Persist(const Settings& table) {
    if (!persister_) return;
    if (auto st = persister_->Persist(table); !st.ok()) {
      UNICORV_V(4)("Failed to persist token: {}", st.message());
    }
  }

  std::unique_ptr<TokenSource> source_;
  base::Mutex lk_;
  Token token_ GUARDED_BY(lk_);
  const Settings cache_;  // the settings at creation; every write starts from a copy
  std::shared_ptr<rest::AuthProviderConfigPersister> persister_;
  base::clock::Clock* clock_;
};

class ConditionalTransport final : public rest::HTTPClient {
 public:
  ConditionalTransport(std::shared_ptr<CachedTokenSource> source, std::shared_ptr<rest::HTTPClient> base)
      : source_(std::move(source)), base_(std::move(base)) {}

  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    if (!req.header.Get("Authorization").empty()) return base_->Do(req);
    UNICORV_ASSIGN_OR_RETURN(std::string token, source_->AccessToken());
    // A stored token from the file could break the request's header.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return base::InvalidArgument("the stored access token holds a line break");
    }
    rest::HTTPRequest r = req;
    r.header.Set("Authorization", "Bearer " + token);
    UNICORV_ASSIGN_OR_RETURN(rest::HTTPResponse res, base_->Do(r));
    if (res.status == 401) {
      UNICORV_V(4)("The credentials that were supplied are invalid for the target cluster");
      source_->Drop(token);
    }
    return res;
  }

 private:
  std::shared_ptr<CachedTokenSource> source_;
  std::shared_ptr<rest::HTTPClient> base_;
};

class Provider final : public rest::AuthProvider {
 public:
  explicit Provider(std::shared_ptr<CachedTokenSource> source) : source_(std::move(source)) {}
  base::Status Login() override { return base::OkStatus(); }
  std::shared_ptr<rest::HTTPClient> WrapTransport(std::shared_ptr<rest::HTTPClient> rt) override {
    return std::make_shared<ConditionalTransport>(source_, std::move(rt));
  }

 private:
  std::shared_ptr<CachedTokenSource> source_;
};

// The platform's default credentials behind the plug-in's source.
class DefaultCredentialsSource final : public TokenSource {
 public:
  explicit DefaultCredentialsSource(std::unique_ptr<DefaultTokenSource> s) : s_(std::move(s)) {}
  base::Result<Token> Fetch() override {
    UNICORV_ASSIGN_OR_RETURN(DefaultToken t, s_->Fetch());
    Token out{.access_token = std::move(t.access_token)};
    if (t.expiry) out.expiry = Expiry{.at = *t.expiry};
    return out;
  }

 private:
  std::unique_ptr<DefaultTokenSource> s_;
};

// The command of "cmd-path" (and "cmd-args") with its templates.
base::Result<std::unique_ptr<TokenSource>> CommandSource(const std::string& cmd_path_value, const Settings& settings,
                                                        base::clock::Clock* clock, const ProviderOptions& options);

}  // namespace

base::Result<std::shared_ptr<rest::AuthProvider>> NewGCPAuthProvider(
    const std::string& /*cluster_address*/, const Settings& settings,
    std::shared_ptr<rest::AuthProviderConfigPersister> persister, const ProviderOptions& options) {
  base::clock::Clock* clock = options.clock ? options.clock : &base::clock::RealClock::Get();
  const std::string* cmd_path = Find(settings, kCmdPath);
  std::unique_ptr<TokenSource> source;
  if (!cmd_path) {
    UNICORV_ASSIGN_OR_RETURN(auto found,
                             FindDefaultCredentials(kCloudPlatformScope,
                                                    {.clock = clock,
                                                     .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         options.command_timeout)}));
    source = std::make_unique<DefaultCredentialsSource>(std::move(found));
  } else {
    UNICORV_ASSIGN_OR_RETURN(source, CommandSource(*cmd_path, settings, clock, options));
  }

  Token stored{.access_token = Get(settings, kAccessToken)};
  if (auto e = ParseRFC3339(Get(settings, kExpiry)); e.ok()) stored.expiry = *e;
  auto cached = std::make_shared<CachedTokenSource>(std::move(source), std::move(stored), settings,
                                                    std::move(persister), clock);
  return std::shared_ptr<rest::AuthProvider>(std::make_shared<Provider>(std::move(cached)));
}

namespace {

base::Result<std::unique_ptr<TokenSource>> CommandSource(const std::string& cmd_path_value, const Settings& settings,
                                                        base::clock::Clock* clock, const ProviderOptions& options) {
  const std::string* cmd_path = &cmd_path_value;
  std::string program;
  std::vector<std::string> args;
  if (const std::string* cmd_args = Find(settings, kCmdArgs)) {
    program = *cmd_path;
    args = Fields(*cmd_args);
  } else {
    args = Fields(*cmd_path);
    if (!args.empty()) {
      program = args.front();
      args.erase(args.begin());
    }
  }
  if (program.empty()) return base::InvalidArgument("missing access token cmd");
  return std::unique_ptr<TokenSource>(std::make_unique<CommandTokenSource>(
      program, std::move(args), Get(settings, kTokenKey, kDefaultTokenKey), Get(settings, kExpiryKey, kDefaultExpiryKey),
      Get(settings, kTimeFmt), clock, options.command_timeout, options.max_output_bytes));
}

}  // namespace

base::Status Register() {
  return rest::RegisterAuthProviderPlugin(kPluginName, [](const std::string& cluster, const Settings& s,
                                                           std::shared_ptr<rest::AuthProviderConfigPersister> p) {
    return NewGCPAuthProvider(cluster, s, std::move(p));
  });
}

}  // namespace unicorv::client::plugin::pkg::client::auth::gcp

#include "vornsrv/cli.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovellib/log.h"
#include "tovellib/time_convert.h"
#include "tovellib/utf8.h"
#include "vorn/version.h"
#include "vornsrv/admin.h"
#include "vornsrv/config.h"
#include "vornsrv/help.h"
#include "vornsrv/migrate/command.h"
#include "vornsrv/serve_settings.h"
#include "vornsrv/server.h"

namespace vornsrv {
namespace {

using help::kInitHelp;
using help::kMainHelp;
using help::kMigrateHelp;
using help::kServeHelp;
using help::kUserAddHelp;
using help::kUserCodeHelp;
using help::kUserHelp;

struct Command {
  std::string name;  // "init", "user add", ...
  const char* help;
  std::set<std::string> options;   // without the leading "--"
  std::set<std::string> required;  // checked after --data's default applies
  bool settings = false;           // takes the backend settings (their help follows)
};

using Options = std::map<std::string, std::vector<std::string>>;

int Usage(const std::string& msg, const std::string& cmd) {
  fmt::print(stderr, "vornsrv: {} (see vornsrv {}--help)\n", msg, cmd.empty() ? "" : cmd + " ");
  return 2;
}

// Parses "--opt value" and "--opt=value"; answers an exit status on a usage
// error or after --help, else nothing.
std::optional<int> Parse(const Command& cmd, int argc, char** argv, int first, Options& out) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", cmd.help);
      if (cmd.settings) fmt::print("\n{}", help::kSettingsHelp);
      return 0;
    }
    if (a.rfind("--", 0) != 0) return Usage("unexpected argument " + a, cmd.name);
    std::string name = a.substr(2), value;
    bool inlineValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (!cmd.options.contains(name)) return Usage("unknown option --" + name, cmd.name);
    if (!inlineValue) {
      if (i + 1 >= argc) return Usage("option --" + name + " needs a value", cmd.name);
      value = argv[++i];
    }
    if (name != "name" && out.contains(name)) return Usage("option --" + name + " given twice", cmd.name);
    out[name].push_back(value);
  }
  if (!out.contains("data"))
    if (const char* env = std::getenv("VORNSRV_DATA"); env && *env) out["data"].push_back(env);
  for (const auto& r : cmd.required)
    if (!out.contains(r)) return Usage("missing --" + r, cmd.name);
  return std::nullopt;
}

std::string One(const Options& o, const std::string& name, std::string def = "") {
  auto it = o.find(name);
  return it == o.end() ? def : it->second.front();
}

// Tells the user what failed; the exit status of a failed command.
int ReportFailure(const tovel::Error& e) {
  fmt::print(stderr, "vornsrv: {}\n", e.msg);
  return 1;
}

int64_t Now() { return tovel::WallClockNow().sec; }

// The settings of the flags given (see config.h).
Configuration FlagSettings(const Options& o) {
  Configuration c;
  for (const char* name : kSettingNames) SetSetting(c.store, name, One(o, name));
  for (const char* name : kServeSettingNames)
    if (o.contains(name)) c.serve[name] = One(o, name);
  return c;
}

// The settings the command runs with: the flags over DIR/vornsrv.conf. A
// bad setting is a usage error when a flag holds it.
std::optional<int> Settings(const Options& o, const std::string& cmd, Configuration& out) {
  Configuration flags = FlagSettings(o);
  for (const char* name : kSettingNames)
    if (auto r = CheckSetting(name, One(o, name)); !r) return Usage(std::string("--") + name + ": " + r.error().msg, cmd);
  for (const auto& [name, value] : flags.serve)
    if (auto r = CheckServeSetting(name, value); !r) return Usage("--" + name + " " + r.error().msg, cmd);
  auto s = LoadSettings(One(o, "data"), flags);
  if (!s) return ReportFailure(s.error());
  out = std::move(*s);
  return std::nullopt;
}

std::optional<int> Settings(const Options& o, const std::string& cmd, StoreSettings& out) {
  Configuration c;
  if (auto bad = Settings(o, cmd, c)) return bad;
  out = std::move(c.store);
  return std::nullopt;
}

// A path made absolute, so that vornsrv.conf names the same file from any
// working directory.
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Texts that reach clients in protocol text fields must be UTF-8.
std::optional<int> CheckTexts(const Options& o, const std::string& cmd) {
  for (const char* name : {"email", "nickname", "label"})
    if (!tovel::ValidUtf8(One(o, name))) return Usage(std::string("--") + name + " must be UTF-8 text", cmd);
  return std::nullopt;
}

int RunInit(const Options& o) {
  std::vector<std::string> names = o.contains("name") ? o.at("name") : std::vector<std::string>{};
  if (names.empty()) names = {"localhost", "127.0.0.1", "::1"};
  StoreSettings settings;
  if (auto bad = Settings(o, "init", settings)) return *bad;
  settings.passwordFile = Absolute(settings.passwordFile);
  settings.cephConf = Absolute(settings.cephConf);
  std::string dir = One(o, "data");
  if (auto r = InitDataDir(dir, names, settings); !r) return ReportFailure(r.error());
  // The settings given stay with the directory: later commands need no flags.
  if (AnySet(FlagSettings(o).store))
    if (auto r = WriteConfig(dir, settings); !r) return ReportFailure(r.error());
  return 0;
}

int RunUserAdd(const Options& o) {
  NewAccount acc{One(o, "email"), One(o, "nickname"), One(o, "label", "default"), 0};
  if (acc.email.empty()) return Usage("--email must not be empty", "user add");
  if (auto bad = CheckTexts(o, "user add")) return *bad;
  if (auto q = One(o, "quota"); !q.empty()) {
    auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), acc.quota);
    if (ec != std::errc() || end != q.data() + q.size()) return Usage("--quota takes a number of bytes", "user add");
  }
  if (o.contains("format")) {
    auto format = ParseFormat(One(o, "format"));
    if (!format) return ReportFailure({"--format takes 1 or 2"});
    acc.format = *format;
  }
  StoreSettings settings;
  if (auto bad = Settings(o, "user add", settings)) return *bad;
  auto code = AddAccount(One(o, "data"), acc, Now(), settings);
  if (!code) return ReportFailure(code.error());
  fmt::print("{}\n", *code);
  return 0;
}

int RunUserCode(const Options& o) {
  if (auto bad = CheckTexts(o, "user code")) return *bad;
  StoreSettings settings;
  if (auto bad = Settings(o, "user code", settings)) return *bad;
  auto code = NewCode(One(o, "data"), One(o, "email"), One(o, "label", "default"), Now(), settings);
  if (!code) return ReportFailure(code.error());
  fmt::print("{}\n", *code);
  return 0;
}

int RunServe(const Options& o) {
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The decoder reports every malformed request of a client on its own;
  // such requests are refused, and a client must not be able to flood the log.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});

  ServerOptions opts;
  opts.dataDir = One(o, "data");
  Configuration settings;
  if (auto bad = Settings(o, "serve", settings)) return *bad;
  opts.store = std::move(settings.store);
  for (const auto& [name, value] : settings.serve)
    if (auto r = ApplyServeSetting(opts, name, value); !r) return ReportFailure({name + ": " + r.error().msg});
  opts.listen = One(o, "listen", opts.listen);
  auto server = Server::Start(opts);
  if (!server) return ReportFailure(server.error());
  auto hp = tovel::SplitHostPort(opts.listen);
  VLOG("vornsrv: listening on {}:{}", hp ? hp->first : opts.listen, (*server)->Port());
  if (auto pf = One(o, "port-file"); !pf.empty()) {
    std::string tmp = pf + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%u\n", unsigned{(*server)->Port()}) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), pf.c_str()) != 0)
      return ReportFailure({"cannot write " + pf});
  }
  int sig = 0;
  sigwait(&set, &sig);
  VLOG("vornsrv: stopping");
  (*server)->Stop();
  return 0;
}

int RunMigrate(const Options& o) {
  StoreSettings settings;
  if (auto bad = Settings(o, "migrate", settings)) return *bad;
  if (!settings.store.starts_with("postgresql://") && !settings.store.starts_with("postgres://"))
    return Usage("migrate copies into PostgreSQL: --store postgresql://...", "migrate");
  auto r = migrate::RunCommand(One(o, "data"), settings, [](const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  });
  if (!r) return ReportFailure(r.error());
  return 0;
}

// A command that opens the store: it takes the backend settings besides its own options.
Command WithSettings(std::string name, const char* help, std::set<std::string> options,
                     std::set<std::string> required) {
  options.insert(kSettingNames.begin(), kSettingNames.end());
  return {std::move(name), help, std::move(options), std::move(required), true};
}

}  // namespace

int RunCli(int argc, char** argv) {
  static const Command init = WithSettings("init", kInitHelp, {"data", "name"}, {"data"});
  static const Command userAdd = WithSettings(
      "user add", kUserAddHelp, {"data", "email", "nickname", "label", "quota", "format"}, {"data", "email", "nickname"});
  static const Command userCode = WithSettings("user code", kUserCodeHelp, {"data", "email", "label"}, {"data", "email"});
  static const Command serve = [] {
    Command c = WithSettings("serve", kServeHelp, {"data", "listen", "port-file"}, {"data"});
    c.options.insert(kServeSettingNames.begin(), kServeSettingNames.end());
    return c;
  }();
  static const Command migrateCmd = WithSettings("migrate", kMigrateHelp, {"data"}, {"data"});

  if (argc < 2) {
    fmt::print(stderr, "{}", kMainHelp);
    return 2;
  }
  std::string c = argv[1];
  if (c == "--help" || c == "-h" || c == "help") {
    fmt::print("{}", kMainHelp);
    return 0;
  }
  if (c == "--version" || c == "-V") {
    fmt::print("vornsrv {}\n", vorn::kVersion);
    return 0;
  }
  const Command* cmd = nullptr;
  int first = 2;
  int (*run)(const Options&) = nullptr;
  if (c == "init") {
    cmd = &init;
    run = RunInit;
  } else if (c == "serve") {
    cmd = &serve;
    run = RunServe;
  } else if (c == "migrate") {
    cmd = &migrateCmd;
    run = RunMigrate;
  } else if (c == "user") {
    std::string sub = argc > 2 ? argv[2] : "";
    if (sub == "--help" || sub == "-h") {
      fmt::print("{}", kUserHelp);
      return 0;
    }
    first = 3;
    if (sub == "add") {
      cmd = &userAdd;
      run = RunUserAdd;
    } else if (sub == "code") {
      cmd = &userCode;
      run = RunUserCode;
    } else {
      return Usage(sub.empty() ? "user needs add or code" : "unknown command user " + sub, "user");
    }
  } else {
    return Usage("unknown command " + c, "");
  }
  Options opts;
  if (auto status = Parse(*cmd, argc, argv, first, opts)) return *status;
  return run(opts);
}

}  // namespace vornsrv

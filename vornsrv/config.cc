#include "vornsrv/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "tovellib/errno_error.h"
#include "tovellib/unique_fd.h"
#include "vornsrv/serve_settings.h"

namespace vornsrv {
namespace {

constexpr size_t kMaxConfigBytes = 64 << 10;

constexpr char kPasswordHint[] =
    "put the password in a file named by --store-password-file (store-password-file in vornsrv.conf), "
    "or in the environment variable VORNSRV_STORE_PASSWORD";

std::string* Field(StoreSettings& s, std::string_view name) {
  if (name == "store") return &s.store;
  if (name == "blocks") return &s.blocks;
  if (name == "store-password-file") return &s.passwordFile;
  if (name == "ceph-conf") return &s.cephConf;
  if (name == "ceph-user") return &s.cephUser;
  if (name == "db-connections") return &s.dbConnections;
  return nullptr;
}

const std::string& FieldOf(const StoreSettings& s, std::string_view name) {
  return *Field(const_cast<StoreSettings&>(s), name);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded, as libpq decodes the parameters of a URI.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsPostgresUrl(std::string_view v) { return v.starts_with("postgresql://") || v.starts_with("postgres://"); }

bool IsSecretKey(std::string_view key) { return key == "password" || key == "store-password"; }

}  // namespace

bool SetSetting(StoreSettings& s, std::string_view name, std::string value) {
  std::string* f = Field(s, name);
  if (!f) return false;
  *f = std::move(value);
  return true;
}

bool UrlHasPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, authEnd);
  if (auto at = auth.rfind('@'); at != std::string_view::npos && auth.substr(0, at).find(':') != std::string_view::npos)
    return true;
  auto q = rest.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view params = rest.substr(q + 1);
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    if (PercentDecoded(param.substr(0, param.find('='))) == "password") return true;
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return false;
}

tovel::Result<void> CheckSetting(std::string_view name, std::string_view value) {
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return tovel::Fail("takes one line of text");
  if (name == "store") {
    if (!value.empty() && value != "sqlite" && !IsPostgresUrl(value))
      return tovel::Fail("takes sqlite or a postgresql:// URL");
    if (UrlHasPassword(value)) return tovel::Fail(std::string("the URL must not hold a password: ") + kPasswordHint);
  } else if (name == "blocks") {
    if (value.empty()) return {};
    std::string_view where = value.substr(value.starts_with("rados:") ? 6 : 0);
    size_t slash = where.find('/');
    if (!value.starts_with("rados:") || where.empty() || slash == 0 ||
        (slash != std::string_view::npos && slash + 1 == where.size()))
      return tovel::Fail("takes rados:POOL or rados:POOL/NAMESPACE");
  } else if (name == "db-connections") {
    if (!ParseDbConnections(value))
      return tovel::Fail("takes a whole number from 1 to " + std::to_string(kMaxDbConnections));
  }
  return {};
}

tovel::Result<Configuration> ParseConfig(std::string_view text, const std::string& path) {
  Configuration c;
  std::set<std::string, std::less<>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string at = path + ":" + std::to_string(lineNo) + ": ";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return tovel::Fail(at + "expected key = value");
    std::string key(Trim(line.substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    if (IsSecretKey(key))
      return tovel::Fail(at + "a password is never kept in " + kConfigFile + ": " + kPasswordHint);
    bool serve = IsServeSetting(key);
    if (!serve && !Field(c.store, key)) return tovel::Fail(at + "unknown key \"" + key + "\"");
    if (!seen.insert(key).second) return tovel::Fail(at + key + " is given twice");
    auto ok = serve ? CheckServeSetting(key, value) : CheckSetting(key, value);
    if (!ok) return tovel::Fail(at + key + ": " + ok.error().msg);
    if (serve) c.serve[key] = std::string(value);
    else SetSetting(c.store, key, std::string(value));
  }
  return c;
}

tovel::Result<Configuration> ReadConfig(const std::string& dir) {
  std::string path = dir + "/" + kConfigFile;
  tovel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return Configuration{};
    return tovel::FailErrno(path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tovel::FailErrno(path);
  if (!S_ISREG(st.st_mode)) return tovel::Fail(path + ": not a regular file");
  // Whoever may change the file chooses the database the server trusts.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return tovel::Fail(path + " is writable by others: chmod go-w it");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return tovel::Fail(path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) return tovel::Fail(path + ": too large for a settings file");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tovel::FailErrno(path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return ParseConfig(text, path);
}

tovel::Result<void> WriteConfig(const std::string& dir, const StoreSettings& s) {
  std::string text = "# vornsrv's backend settings (see vornsrv(8)); passwords are never kept here.\n";
  for (const char* name : kSettingNames) {
    const std::string& v = FieldOf(s, name);
    if (v.empty()) continue;
    if (auto r = CheckSetting(name, v); !r) return tovel::Fail(std::string(name) + ": " + r.error().msg);
    text += std::string(name) + " = " + v + "\n";
  }
  std::string path = dir + "/" + kConfigFile, tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  tovel::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return tovel::FailErrno(tmp);
  bool ok = ::fchmod(fd.get(), 0600) == 0 &&
            ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return tovel::Fail(path + ": " + err);
  }
  return {};
}

StoreSettings Merge(const StoreSettings& flags, const StoreSettings& file) {
  StoreSettings out = file;
  for (const char* name : kSettingNames)
    if (const std::string& v = FieldOf(flags, name); !v.empty()) SetSetting(out, name, v);
  return out;
}

bool AnySet(const StoreSettings& s) {
  for (const char* name : kSettingNames)
    if (!FieldOf(s, name).empty()) return true;
  return false;
}

tovel::Result<Configuration> LoadSettings(const std::string& dir, const Configuration& flags) {
  for (const char* name : kSettingNames)
    if (auto r = CheckSetting(name, FieldOf(flags.store, name)); !r)
      return tovel::Fail(std::string("--") + name + ": " + r.error().msg);
  for (const auto& [name, value] : flags.serve)
    if (auto r = CheckServeSetting(name, value); !r) return tovel::Fail("--" + name + ": " + r.error().msg);
  auto file = ReadConfig(dir);
  if (!file) return file;
  Configuration c{Merge(flags.store, file->store), file->serve};
  for (const auto& [name, value] : flags.serve) c.serve[name] = value;
  if (!c.store.blocks.empty() && !IsPostgresUrl(c.store.store))
    return tovel::Fail("block data in RADOS (--blocks) needs a PostgreSQL store (--store postgresql://...)");
  if (!c.store.dbConnections.empty() && !IsPostgresUrl(c.store.store))
    return tovel::Fail("--db-connections needs a PostgreSQL store (--store postgresql://...)");
  return c;
}

}  // namespace vornsrv

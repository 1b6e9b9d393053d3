/*
 * Sets up a server's data directory and manages accounts and enrolment codes in its store.
 * InitDataDir must come first: it makes the directory, writes the keys and certificates and opens
 * the backend once. AddAccount and NewCode then go through OpenExisting, find or make the account
 * and hand its id to IssueCode. Failures come back as error results with a message, and a step
 * that fails ends the operation there.
 */
#include "vornsrv/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "tovellib/crypt/crypt.h"
#include "tovellib/errno_error.h"
#include "vornsrv/certs.h"
#include "vornsrv/open_backend.h"
#include "vornsrv/sqlite/backend.h"

namespace vornsrv {
namespace {

constexpr const char* kCertFiles[] = {"ca.pem", "server.pem", "server.key"};

// O_EXCL makes the call fail if the path exists, so a file that appeared after the caller's check
// is still not overwritten. A short write counts as a failure, and fsync has the data reach the
// disk before success is reported.
tovel::Result<void> WriteNew(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return tovel::FailErrno(path);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when the write has
  // already failed.
  ok = ::close(fd) == 0 && ok;
  ::chmod(path.c_str(), mode);  // whatever the umask
  if (!ok) return tovel::Fail(path + ": write failed");
  return {};
}

// mkdir -p: parents get the usual mode, the directory itself 0700.
bool MakeDirs(const std::string& dir) {
  // The search starts at position 1 to skip a leading slash. For "/srv/a/b" the loop makes "/srv"
  // and "/srv/a", and the last call makes "/srv/a/b".
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
    if (::mkdir(dir.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// A Store of the backend the settings name. The SQLite database of an
// uninitialised directory is not made here.
tovel::Result<std::unique_ptr<Store>> OpenExisting(const std::string& dir, const StoreSettings& settings) {
  auto backend = OpenBackend(dir, settings);
  if (!backend) return std::unexpected(backend.error());
  if (dynamic_cast<SqliteBackend*>(backend->get())) {
    struct stat st {};
    if (::stat(SqliteBackend::DatabasePath(dir).c_str(), &st) != 0)
      return tovel::Fail("data directory " + dir + " is not initialised (vornsrv init)");
  }
  return (*backend)->Open();
}

// The digest is taken over the 16 raw bytes, not over the 32 hex characters that are returned, so
// a check must decode the text first. The lifetime is in seconds, so now must be too.
tovel::Result<std::string> IssueCode(Store& store, uint64_t acc, const std::string& label, int64_t now) {
  std::array<uint8_t, kCodeBytes> code{};
  if (auto r = tovel::crypt::RandomBytes(code); !r) return std::unexpected(r.error());
  if (!store.AddCode(acc, tovel::crypt::Sha256(code), label, now + kCodeLifetime))
    return tovel::Fail("cannot store the enrolment code");
  return tovel::crypt::HexEncode(code);
}

}  // namespace

tovel::Result<void> InitDataDir(const std::string& dir, const std::vector<std::string>& names,
                                const StoreSettings& settings) {
  if (dir.empty()) return tovel::Fail("no data directory");
  if (!MakeDirs(dir)) return tovel::FailErrno(dir);
  struct stat st {};
  // MakeDirs accepts EEXIST, which mkdir also gives for a plain file, so the type is checked here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tovel::Fail(dir + ": not a directory");
  for (const char* f : kCertFiles) {
    std::string p = dir + "/" + f;
    if (::access(p.c_str(), F_OK) == 0) return tovel::Fail(p + " exists: refusing to overwrite the server's keys");
  }
  // mkdir leaves the mode of an existing directory alone, so it is tightened here, after the check
  // for key files, and a refused directory keeps its mode.
  if (::chmod(dir.c_str(), 0700) != 0) return tovel::FailErrno(dir);
  // A backend that cannot be had leaves no keys behind: init can run again.
  auto backend = OpenBackend(dir, settings);
  if (!backend) return std::unexpected(backend.error());
  auto certs = MakeCertificates(names);
  if (!certs) return std::unexpected(certs.error());
  // The key first: a directory with a key and no certificate is refused again, never overwritten.
  if (auto r = WriteNew(dir + "/server.key", certs->serverKey, 0600); !r) return r;
  if (auto r = WriteNew(dir + "/server.pem", certs->serverPem, 0600); !r) return r;
  if (auto r = WriteNew(dir + "/ca.pem", certs->caPem, 0644); !r) return r;
  if (dynamic_cast<SqliteBackend*>(backend->get())) {
    // Made with the mode of a file of secrets before SQLite opens it.
    std::string db = SqliteBackend::DatabasePath(dir);
    // Without O_EXCL or O_TRUNC, a database file that is already there keeps its contents.
    int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tovel::FailErrno(db);
    ::close(fd);
  }
  auto store = (*backend)->Open();
  if (!store) return std::unexpected(store.error());
  return {};
}

tovel::Result<std::string> AddAccount(const std::string& dir, const NewAccount& acc, int64_t now,
                                      const StoreSettings& settings) {
  auto store = OpenExisting(dir, settings);
  if (!store) return std::unexpected(store.error());
  auto id = (*store)->AddAccount(acc.email, acc.nickname, acc.quota, acc.format, now);
  // A duplicate e-mail is told apart from other store errors because the caller can act on it.
  if (!id) return tovel::Fail(id.error() == kEEXIST ? "an account with this e-mail exists" : "cannot store the account");
  return IssueCode(**store, *id, acc.label, now);
}

tovel::Result<std::string> NewCode(const std::string& dir, const std::string& email, const std::string& label,
                                   int64_t now, const StoreSettings& settings) {
  auto store = OpenExisting(dir, settings);
  if (!store) return std::unexpected(store.error());
  auto id = (*store)->FindAccount(email);
  if (!id) return tovel::Fail(id.error() == kENOENT ? "no account with this e-mail" : "cannot read the accounts");
  return IssueCode(**store, *id, label, now);
}

}  // namespace vornsrv

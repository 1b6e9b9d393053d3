// vornctl key export FILE: the content key of this device's key file, sealed
// under a transfer passphrase, in a new file (mode 0600).
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>

#include "vorncli/privkey/content_key.h"
#include "vorncli/privkey/key_transfer.h"
#include "vorncli/privkey/privkey.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/replace_file.h"
#include "vornctl/key_command.h"

namespace vornctl {
namespace {

namespace privkey = vorncli::privkey;
namespace crypt = tovel::crypt;

}  // namespace

// The refusals that need no secret come first, so nobody types a password for a missing key file
// or a taken target. The password then opens the key file, the content key is read from it, and
// the passphrase seals that key. Password and passphrase are each replaced by a SHA-256 hash and
// wiped before the hash is used.
int ExportKey(const KeyCommand& cmd) {
  struct stat st {};
  if (::stat(cmd.keyPath.c_str(), &st) != 0) {
    return Failed(fmt::format("密钥文件 '{}' 不存在：请在已登录的设备上导出", cmd.keyPath));
  }
  // Never over another file: whatever is there stays.
  if (::lstat(cmd.file.c_str(), &st) == 0) return Failed(fmt::format("'{}' 已存在，未写入", cmd.file));
  auto priv = privkey::PrivKey::Open(cmd.keyPath);
  if (!priv) return Failed(fmt::format("key file {}: {}", cmd.keyPath, priv.error().msg));

  auto password = cmd.password.Ask("输入密码:");
  if (!password) return Failed(password.error().msg);
  crypt::Key passHash = crypt::Sha256(crypt::AsBytes(*password));
  Wipe(*password);
  auto unlocked = (*priv)->Unlock(passHash);
  // Cleansed before the result is looked at, so success, a wrong password and any other error all
  // leave no hash in this buffer.
  OPENSSL_cleanse(passHash.data(), passHash.size());
  if (!unlocked) {
    if (unlocked.error().msg == privkey::kWrongPassword) return Failed("Invalid password!");
    return Failed(fmt::format("key file {}: {}", cmd.keyPath, unlocked.error().msg));
  }
  // Its destructor clears the key on each return below, failures included.
  WipedKey content;
  if (auto k = privkey::ReadContentKey(**priv); k) content.key = *k;
  else return Failed(fmt::format("key file {}: {}", cmd.keyPath, k.error().msg));

  auto passphrase = cmd.passphrase.AskTwice("输入传输口令:", "确认传输口令:", "两次传输口令输入不一致！未写入");
  if (!passphrase) return Failed(passphrase.error().msg);
  // AskTwice only compares two typed answers, so the minimum is enforced here, for a passphrase
  // from a file too.
  if (passphrase->size() < kMinPassphrase) {
    Wipe(*passphrase);
    return Failed(fmt::format("传输口令至少需要 {} 个字符，未写入", kMinPassphrase));
  }
  crypt::Key transferHash = crypt::Sha256(crypt::AsBytes(*passphrase));
  Wipe(*passphrase);
  auto sealed = privkey::SealContentKey(privkey::SealedKeyKind::Export, content.key, transferHash);
  OPENSSL_cleanse(transferHash.data(), transferHash.size());
  if (!sealed) return Failed(sealed.error().msg);
  // The first write to cmd.file: a failure before this point leaves no export file.
  if (auto r = privkey::WritePrivateFileDurably(cmd.file, *sealed); !r) return Failed(r.error().msg);
  std::printf("内容密钥已导出到 '%s'：在另一台设备上首次运行 vorncli 之前运行 'vornctl key import %s'\n",
              cmd.file.c_str(), cmd.file.c_str());
  return 0;
}

}  // namespace vornctl

// vornctl key import FILE: the content key from an export file, for this
// device. Before its first run the key waits beside the key file, sealed
// under the password the user will choose at enrolment; an existing key file
// takes it in place of its own.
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


crypt::Key HashAndWipe(std::string& secret) {
  crypt::Key hash = crypt::Sha256(crypt::AsBytes(secret));
  Wipe(secret);
  return hash;
}

// The key file exists: it takes the imported key (its password proves the
// user's hand).
int IntoKeyFile(const KeyCommand& cmd, const crypt::Key& content) {
  auto priv = privkey::PrivKey::Open(cmd.keyPath);
  if (!priv) return Failed(fmt::format("key file {}: {}", cmd.keyPath, priv.error().msg));
  auto password = cmd.password.Ask("输入密码:");
  if (!password) return Failed(password.error().msg);
  crypt::Key passHash = HashAndWipe(*password);
  auto unlocked = (*priv)->Unlock(passHash);
  OPENSSL_cleanse(passHash.data(), passHash.size());
  if (!unlocked) {
    if (unlocked.error().msg == privkey::kWrongPassword) return Failed("Invalid password!");
    return Failed(fmt::format("key file {}: {}", cmd.keyPath, unlocked.error().msg));
  }
  auto changed = privkey::ImportContentKey(**priv, content);
  if (!changed) return Failed(fmt::format("key file {}: {}", cmd.keyPath, changed.error().msg));
  if (*changed) std::printf("内容密钥已导入密钥文件 '%s'\n", cmd.keyPath.c_str());
  else std::printf("密钥文件 '%s' 已在使用这个内容密钥\n", cmd.keyPath.c_str());
  return 0;
}

// Before the first run: the key waits for the enrolment, sealed under the
// password the user will give it.
int BeforeFirstRun(const KeyCommand& cmd, const crypt::Key& content) {
  std::printf("设置本机密钥文件的密码（首次运行 vorncli 时输入同一密码）\n");
  std::fflush(stdout);
  auto password = cmd.password.AskTwice("输入密码:", "确认密码:", "两次密码输入不一致！未写入");
  if (!password) return Failed(password.error().msg);
  crypt::Key passHash = HashAndWipe(*password);
  auto sealed = privkey::SealContentKey(privkey::SealedKeyKind::Pending, content, passHash);
  OPENSSL_cleanse(passHash.data(), passHash.size());
  if (!sealed) return Failed(sealed.error().msg);
  const std::string pending = privkey::PendingKeyPath(cmd.keyPath);
  if (auto r = privkey::WritePrivateFileDurably(pending, *sealed); !r) return Failed(r.error().msg);
  std::printf("内容密钥已导入：首次运行 vorncli 时输入本机的代码和同一密码即可使用\n");
  return 0;
}

}  // namespace

int ImportKey(const KeyCommand& cmd) {
  auto text = privkey::ReadKeyTransferFile(cmd.file);
  if (!text) return Failed(text.error().msg);
  auto passphrase = cmd.passphrase.Ask("输入传输口令:");
  if (!passphrase) return Failed(passphrase.error().msg);
  crypt::Key transferHash = HashAndWipe(*passphrase);
  auto opened = privkey::OpenSealedContentKey(privkey::SealedKeyKind::Export, *text, transferHash);
  OPENSSL_cleanse(transferHash.data(), transferHash.size());
  if (!opened) {
    if (opened.error().msg == privkey::kWrongPassword) return Failed("传输口令错误，未写入任何内容");
    return Failed(fmt::format("'{}' 不是内容密钥文件或已损坏，未写入任何内容", cmd.file));
  }
  WipedKey content{*opened};
  OPENSSL_cleanse(opened->data(), opened->size());
  struct stat st {};
  if (::stat(cmd.keyPath.c_str(), &st) == 0) return IntoKeyFile(cmd, content.key);
  return BeforeFirstRun(cmd, content.key);
}

}  // namespace vornctl

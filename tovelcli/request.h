// Field encryption: path components and file blocks of requests are encrypted
// with the content key before they leave; directory entry names and file
// blocks of responses are decrypted after decoding. Driven by field name, so
// it applies to any message with such a field.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"

namespace tovelcli {

using tovel::Result;

inline constexpr char kNoContentKey[] = "no content key";

// Top-level text fields path, oldpath, newpath: every non-empty component
// between "/" becomes base64url(Encrypt(component)).
Result<void> EncryptPath(google::protobuf::Message& msg, const tovel::crypt::Key* key);
// Top-level repeated blocks: each non-empty data replaced by its encryption.
Result<void> EncryptFileBlocks(google::protobuf::Message& msg, const tovel::crypt::Key* key);
// Top-level repeated nodes: each name base64url-decoded and decrypted.
Result<void> DecryptPath(google::protobuf::Message& msg, const tovel::crypt::Key* key);
// Top-level repeated blocks: each non-empty data replaced by its decryption.
Result<void> DecryptFileBlocks(google::protobuf::Message& msg, const tovel::crypt::Key* key);

// Paths, then blocks. The first error stops; what was done before stays done.
// A null key is refused only when there is something to transform.
Result<void> EncryptReq(google::protobuf::Message& msg, const tovel::crypt::Key* key);
// Names, then blocks.
Result<void> DecryptRes(google::protobuf::Message& msg, const tovel::crypt::Key* key);

// EncryptTo / DecryptTo with the output trimmed to the exact size: g++ 12's
// std::string::resize_and_overwrite may leave a longer string behind.
Result<void> SealBytes(std::string_view plain, const tovel::crypt::Key& key, std::string& out);
Result<void> OpenBytes(std::string_view sealed, const tovel::crypt::Key& key, std::string& out);

// The encoder's check: every text field (recursively) holds valid UTF-8.
Result<void> CheckUtf8(const google::protobuf::Message& msg);

}  // namespace tovelcli

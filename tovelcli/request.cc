#include "tovelcli/request.h"

#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovelcli {

namespace pb = google::protobuf;
namespace crypt = tovel::crypt;

namespace {

constexpr const char* kPathFields[] = {"path", "oldpath", "newpath"};

// A top-level singular field of the given name and type, or null.
const pb::FieldDescriptor* SingularField(const pb::Message& msg, const char* name, pb::FieldDescriptor::Type type) {
  const pb::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(name);
  return f && !f->is_repeated() && f->type() == type ? f : nullptr;
}

const pb::FieldDescriptor* RepeatedMessageField(const pb::Message& msg, const char* name) {
  const pb::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(name);
  return f && f->is_repeated() && f->type() == pb::FieldDescriptor::TYPE_MESSAGE ? f : nullptr;
}

Result<std::string> EncryptComponents(std::string_view path, const crypt::Key* key) {
  std::string out;
  out.reserve(path.size() * 2 + 32);
  std::string sealed;
  size_t begin = 0;
  for (;;) {
    size_t slash = path.find('/', begin);
    std::string_view comp = path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (!comp.empty()) {
      if (!key) return tovel::Fail(kNoContentKey);
      sealed.clear();
      if (auto r = SealBytes(comp, *key, sealed); !r) return std::unexpected(r.error());
      out += crypt::Base64UrlEncode(crypt::AsBytes(sealed));
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    begin = slash + 1;
  }
  return out;
}

// Applies fn to the bytes field `field` of every element of the repeated
// message field `list`, in order; fn returns the new value or an error.
template <class Fn>
Result<void> ForEachElementField(pb::Message& msg, const char* list, const char* field,
                                 pb::FieldDescriptor::Type type, Fn fn) {
  const pb::FieldDescriptor* lf = RepeatedMessageField(msg, list);
  if (!lf) return {};
  const pb::Reflection* refl = msg.GetReflection();
  int n = refl->FieldSize(msg, lf);
  for (int i = 0; i < n; ++i) {
    pb::Message* elem = refl->MutableRepeatedMessage(&msg, lf, i);
    const pb::FieldDescriptor* df = SingularField(*elem, field, type);
    if (!df) return {};
    const pb::Reflection* erefl = elem->GetReflection();
    std::string scratch;
    const std::string& value = erefl->GetStringReference(*elem, df, &scratch);
    auto next = fn(value);
    if (!next) return std::unexpected(next.error());
    if (*next) erefl->SetString(elem, df, std::move(**next));
  }
  return {};
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<void> SealBytes(std::string_view plain, const crypt::Key& key, std::string& out) {
  if (auto r = crypt::EncryptTo(crypt::AsBytes(plain), key, out); !r) return r;
  out.resize(plain.size() + crypt::kTagSize);
  return {};
}

Result<void> OpenBytes(std::string_view sealed, const crypt::Key& key, std::string& out) {
  if (auto r = crypt::DecryptTo(crypt::AsBytes(sealed), key, out); !r) return r;
  out.resize(sealed.size() - crypt::kTagSize);
  return {};
}

Result<void> EncryptPath(pb::Message& msg, const crypt::Key* key) {
  const pb::Reflection* refl = msg.GetReflection();
  for (const char* name : kPathFields) {
    const pb::FieldDescriptor* f = SingularField(msg, name, pb::FieldDescriptor::TYPE_STRING);
    if (!f) continue;
    auto sealed = EncryptComponents(refl->GetString(msg, f), key);
    if (!sealed) return std::unexpected(sealed.error());
    refl->SetString(&msg, f, std::move(*sealed));
  }
  return {};
}

Result<void> EncryptFileBlocks(pb::Message& msg, const crypt::Key* key) {
  return ForEachElementField(msg, "blocks", "data", pb::FieldDescriptor::TYPE_BYTES,
                             [key](const std::string& data) -> Result<std::optional<std::string>> {
                               if (data.empty()) return std::nullopt;
                               if (!key) return tovel::Fail(kNoContentKey);
                               std::string out;
                               if (auto r = SealBytes(data, *key, out); !r)
                                 return std::unexpected(r.error());
                               return out;
                             });
}

Result<void> DecryptPath(pb::Message& msg, const crypt::Key* key) {
  return ForEachElementField(msg, "nodes", "name", pb::FieldDescriptor::TYPE_STRING,
                             [key](const std::string& name) -> Result<std::optional<std::string>> {
                               auto raw = crypt::Base64UrlDecode(name);
                               if (!raw) return std::unexpected(raw.error());
                               if (!key) return tovel::Fail(kNoContentKey);
                               std::string out;
                               std::string_view sealed(reinterpret_cast<const char*>(raw->data()), raw->size());
                               if (auto r = OpenBytes(sealed, *key, out); !r) return std::unexpected(r.error());
                               return out;
                             });
}

Result<void> DecryptFileBlocks(pb::Message& msg, const crypt::Key* key) {
  return ForEachElementField(msg, "blocks", "data", pb::FieldDescriptor::TYPE_BYTES,
                             [key](const std::string& data) -> Result<std::optional<std::string>> {
                               if (data.empty()) return std::nullopt;
                               if (!key) return tovel::Fail(kNoContentKey);
                               std::string out;
                               if (auto r = OpenBytes(data, *key, out); !r)
                                 return std::unexpected(r.error());
                               return out;
                             });
}

Result<void> EncryptReq(pb::Message& msg, const crypt::Key* key) {
  if (auto r = EncryptPath(msg, key); !r) return r;
  return EncryptFileBlocks(msg, key);
}

Result<void> DecryptRes(pb::Message& msg, const crypt::Key* key) {
  if (auto r = DecryptPath(msg, key); !r) return r;
  return DecryptFileBlocks(msg, key);
}

Result<void> CheckUtf8(const pb::Message& msg) {
  const pb::Reflection* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    auto bad = [f] { return tovel::Fail("proto: field " + f->full_name() + " contains invalid UTF-8"); };
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(msg, f); i < n; ++i) {
          std::string scratch;
          if (!ValidUtf8(refl->GetRepeatedStringReference(msg, f, i, &scratch))) return bad();
        }
      } else {
        std::string scratch;
        if (!ValidUtf8(refl->GetStringReference(msg, f, &scratch))) return bad();
      }
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(msg, f); i < n; ++i)
          if (auto r = CheckUtf8(refl->GetRepeatedMessage(msg, f, i)); !r) return r;
      } else if (auto r = CheckUtf8(refl->GetMessage(msg, f)); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace tovelcli

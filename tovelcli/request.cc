#include "tovelcli/request.h"

#include <google/protobuf/descriptor.h>

#include "tovellib/utf8.h"

#include <string>
#include <vector>

namespace tovelcli {

namespace pb = google::protobuf;

namespace {

// Whether a message of this type can hold text at all: a string field, in it
// or in a message nested in it. One that cannot (a block push: numbers and
// bytes only) need not be walked field by field.
bool MayHoldText(const pb::Descriptor* type, int depth = 0) {
  if (depth > 16) return true;  // deep or recursive: walk it
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) return true;
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && MayHoldText(f->message_type(), depth + 1)) return true;
  }
  return false;
}

}  // namespace

Result<void> CheckUtf8(const pb::Message& msg) {
  if (!MayHoldText(msg.GetDescriptor())) return {};
  const pb::Reflection* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    auto bad = [f] { return tovel::Fail("proto: field " + f->full_name() + " contains invalid UTF-8"); };
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(msg, f); i < n; ++i) {
          std::string scratch;
          if (!tovel::ValidUtf8(refl->GetRepeatedStringReference(msg, f, i, &scratch))) return bad();
        }
      } else {
        std::string scratch;
        if (!tovel::ValidUtf8(refl->GetStringReference(msg, f, &scratch))) return bad();
      }
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        if (!MayHoldText(f->message_type())) continue;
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

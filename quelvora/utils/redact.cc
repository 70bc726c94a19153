#include "quelvora/utils/redact.h"

#include <memory>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace quelvora::utils {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool is_credential(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated() &&
         field->name() == "authorization_value";
}

// Visits the set credential fields of `message` and of every message inside
// it. `fn(message, field)` returns true to stop the walk; so does walk().
template <class M, class Fn>
bool walk(M& message, const Fn& fn) {
  const Reflection* refl = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (is_credential(field)) {
      if (!refl->GetString(message, field).empty() && fn(message, field)) return true;
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = refl->FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        if constexpr (std::is_const_v<M>) {
          if (walk(refl->GetRepeatedMessage(message, field, i), fn)) return true;
        } else {
          if (walk(*refl->MutableRepeatedMessage(&message, field, i), fn)) return true;
        }
      }
    } else if constexpr (std::is_const_v<M>) {
      if (walk(refl->GetMessage(message, field), fn)) return true;
    } else {
      if (walk(*refl->MutableMessage(&message, field), fn)) return true;
    }
  }
  return false;
}

bool has_credential(const Message& message) {
  return walk(message, [](const Message&, const FieldDescriptor*) { return true; });
}

// A copy of `message` with its credentials replaced.
std::unique_ptr<Message> redacted_copy(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  walk(*copy, [](Message& m, const FieldDescriptor* field) {
    m.GetReflection()->SetString(&m, field, REDACTED);
    return false;
  });
  return copy;
}

}  // namespace

std::string redacted_short_text(const Message& message) {
  if (!has_credential(message)) return message.ShortDebugString();
  return redacted_copy(message)->ShortDebugString();
}

std::string redacted_text(const Message& message) {
  std::string out;
  if (!has_credential(message)) {
    google::protobuf::TextFormat::PrintToString(message, &out);
  } else {
    google::protobuf::TextFormat::PrintToString(*redacted_copy(message), &out);
  }
  return out;
}

}  // namespace quelvora::utils

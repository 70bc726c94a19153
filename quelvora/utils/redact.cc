#include "quelvora/utils/redact.h"

#include <algorithm>
#include <memory>
#include <string_view>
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

std::string redact_url_credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(url);
  for (char c : url.substr(0, scheme_end)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!scheme_char) return std::string(url);
  }
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(
      authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                         : authority_end - authority);
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += "***";
  out += url.substr(authority + at);
  return out;
}

std::vector<TextReplacement> url_credential_replacements(std::string_view url) {
  const std::string shown = redact_url_credentials(url);
  if (shown == url) return {};
  std::vector<TextReplacement> out{{std::string(url), shown}};
  // The user information: between "://" and the last '@' of the authority,
  // which redact_url_credentials() found (the shown form keeps what follows).
  const std::size_t start = url.find("://") + 3;
  const std::size_t kept = shown.size() - (start + 3);  // "***" stands for the rest
  const std::size_t at = url.size() - kept;              // the '@'
  if (at > start) out.push_back({std::string(url.substr(start, at - start + 1)), "***@"});
  return out;
}

std::size_t replace_texts_until(std::string_view text, std::size_t end,
                                const std::vector<TextReplacement>& replacements, std::string& out) {
  end = std::min(end, text.size());
  std::size_t pos = 0;
  while (pos < end) {
    const TextReplacement* match = nullptr;
    for (const TextReplacement& r : replacements) {
      if (!r.from.empty() && text.compare(pos, r.from.size(), r.from) == 0) {
        match = &r;
        break;
      }
    }
    if (match != nullptr) {
      out += match->to;
      pos += match->from.size();
    } else {
      out += text[pos];
      ++pos;
    }
  }
  return pos;
}

std::string replace_texts(std::string_view text, const std::vector<TextReplacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  replace_texts_until(text, text.size(), replacements, out);
  return out;
}

}  // namespace quelvora::utils

// The printed forms of the platform's API messages and of media addresses,
// with their credentials hidden.
//
// Some messages carry a credential: an auto-annotation request holds the
// access key of the task's own client in `authorization_value`. Whatever
// prints a message (a log line with a message argument, a diagnostic on
// standard output) prints it through these functions, so such a value never
// reaches a log. Every set field named `authorization_value`, at any depth
// (repeated and map fields included), reads REDACTED; the rest of the
// message prints as protobuf's text forms print it. The message itself is
// never changed, and a message without a credential is printed without
// being copied.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace quelvora::utils {

// What a printed credential reads.
inline constexpr const char* REDACTED = "<redacted>";

// One line (protobuf's short debug form).
std::string redacted_short_text(const google::protobuf::Message& message);

// Protobuf's text format, one field per line.
std::string redacted_text(const google::protobuf::Message& message);

// A media address fit for a log line: the user information of an address of
// the form scheme://user[:password]@host... is replaced by "***"
// ("rtsp://***@cam/live"); any other text is returned unchanged. Only what
// is printed uses this; a child process always gets the address as given.
std::string redact_url_credentials(std::string_view url);

// One text to hide in free text, and what shows in its place.
struct TextReplacement {
  std::string from;
  std::string to;
};

// What hides the credentials of the media address `url` in a tool's own
// messages (a child that echoes the address it was given): the address itself
// becomes its shown form, and its user information followed by '@', wherever
// it stands alone (the tool may print the address in a form of its own),
// becomes "***@". Empty for an address without user information.
std::vector<TextReplacement> url_credential_replacements(std::string_view url);

// `text` with each occurrence of a `from` replaced by its `to`, in one scan
// from left to right; where several match at one place, the first in the
// list wins (list the longer first). Empty `from` texts are ignored.
std::string replace_texts(std::string_view text, const std::vector<TextReplacement>& replacements);

// The same scan over text[0, end) only, appended to `out`. A match that
// starts before `end` is replaced whole even when it reaches beyond it (a
// match is never split): returns where the scan stopped, `end` or the end of
// that match. For cutting a long text into pieces: cut where this returns,
// and hold at least the longest `from` beyond `end`, so that such a match is
// there whole.
std::size_t replace_texts_until(std::string_view text, std::size_t end,
                                const std::vector<TextReplacement>& replacements, std::string& out);

}  // namespace quelvora::utils

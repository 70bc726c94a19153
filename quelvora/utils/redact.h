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

#include <string>
#include <string_view>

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

}  // namespace quelvora::utils

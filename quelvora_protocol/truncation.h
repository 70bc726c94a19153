// Shrinking a predict output that is too large for the platform to accept.
//
// The platform refuses a runner response whose serialized size exceeds
// MAX_RUNNER_RESPONSE_SIZE. Rather than lose the whole output, the work loop
// passes every predict output through truncate_runner_item_output() before
// posting it: long texts are cut, image/audio/video bytes are dropped, and the
// statuses say what happened, so that the partial result still reaches the
// caller.
//
// What the function does, in order, once the message is over the limit:
//  - It measures the message once (ByteSizeLong) and from then on keeps an
//    estimate that each change lowers by the bytes it removed; it aims at
//    TRUNCATION_TARGET_SIZE (95% of the limit).
//  - It visits the outputs in order and stops at the first output reached with
//    the estimate at or under the target; that output and the later ones stay
//    exactly as they were. In a visited output it cuts `data.text.raw` when it
//    is longer than 1000 bytes, then each part's own `data.string_value`
//    longer than 1000 bytes (checking the target before each part; parts
//    nested in parts are not looked at), then clears the `base64` of image,
//    audio and video whatever the estimate (a warning for each), and marks an
//    output that lost media with a FAILURE status.
//  - A cut keeps truncation_keep() leading characters (code points) of the
//    text and appends TRUNCATION_SUFFIX. A text with no more characters than
//    that is kept whole and still gets the suffix (it grows by 42 bytes).
//  - It always ends by setting the code, description and details of the
//    overall status (SUCCESS, "Success (output truncated to fit size limit)",
//    the original size and the final estimate); the status's other fields are
//    left as they were.
//
// What callers may rely on:
//  - The message is changed in place and never copied. Nothing is changed, and
//    false is returned, when the message has no `multi_output_response` or is
//    not over the limit.
//  - True does NOT mean the message now fits: fields the rules do not touch
//    (many short texts, regions, metadata, URLs) can keep it over the limit.
//    A caller that must not send an oversized message re-measures it after
//    the call; ByteSizeLong() costs a walk over the fields, not over the
//    bytes of the texts. The estimate in the status details is not the real
//    size either (length prefixes of the shrunk fields shrink too).
//  - Texts are cut on a code-point boundary, so valid UTF-8 stays valid UTF-8
//    and the message still parses on the platform's side. Bytes that are not
//    part of a well-formed UTF-8 sequence count as one character each and are
//    kept as they are (the message was already unparsable with them).
//  - An error while reading or changing the message propagates; the changes
//    made until then stay.
//
// Thread-safety: the caller must own the message for the duration of the
// call; the function takes no lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "quelvora/api/service.pb.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol {

// The largest runner response (serialized RunnerItemOutput) the platform
// accepts, in bytes: 128 MiB.
inline constexpr long long MAX_RUNNER_RESPONSE_SIZE = 134217728;

// The size the cuts aim at: 95% of the limit, the fraction dropped.
inline constexpr long long TRUNCATION_TARGET_SIZE =
    static_cast<long long>(static_cast<double>(MAX_RUNNER_RESPONSE_SIZE) * 0.95);
static_assert(TRUNCATION_TARGET_SIZE == 127506841);

// Appended to every cut text (42 bytes).
inline constexpr std::string_view TRUNCATION_SUFFIX = "\n\n[TRUNCATED - output exceeded size limit]";
static_assert(TRUNCATION_SUFFIX.size() == 42);

// Shrinks `result` in place when its serialized size exceeds
// MAX_RUNNER_RESPONSE_SIZE (see above); returns whether it did. Logs through
// `logger`.
bool truncate_runner_item_output(quelvora::api::RunnerItemOutput& result,
                                 quelvora::utils::logging::Logger& logger);

// The two computations of a cut, exposed for tests.

// The number of characters a text of `text_bytes` bytes keeps when cut while
// the estimate stands at `current_size`: the text's share of the target
// (text_bytes * target_size / current_size, in real arithmetic) less 10%,
// the fraction dropped, and never fewer than 100. `current_size` > 0.
long long truncation_keep(long long text_bytes, long long current_size,
                          long long target_size = TRUNCATION_TARGET_SIZE) noexcept;

// Texts are cut on a character boundary (utils/text.h).
using utils::utf8_prefix_bytes;

}  // namespace quelvora_protocol

// The cases that truncate build real messages just over 128 MiB: one per
// test, freed at its end (under 300 MiB at the peak).
#include "quelvora_protocol/truncation.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "quelvora/api/resources.pb.h"
#include "quelvora/api/status.pb.h"
#include "quelvora/api/status_code.pb.h"
#include "testing/test_runner.h"

namespace quelvora_protocol {
namespace {

using google::protobuf::util::MessageDifferencer;
using quelvora::api::Output;
using quelvora::api::RunnerItemOutput;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::ScopedLevel;
using ::testing::ElementsAre;

// Short aliases for the header's limit and target, used in the expected-size arithmetic below.
constexpr long long MAX = MAX_RUNNER_RESPONSE_SIZE;
constexpr long long TARGET = TRUNCATION_TARGET_SIZE;
// A std::string copy of the suffix, so expected texts can be built with + and compared with
// ends_with.
const std::string SUFFIX(TRUNCATION_SUFFIX);

// The size is made signed so that differences such as MAX - size_of(m) stay in signed arithmetic
// with the other long long values.
long long size_of(const RunnerItemOutput& m) { return static_cast<long long>(m.ByteSizeLong()); }

// The first warning of every truncation. The limit is written out literally here, so a change to
// MAX_RUNNER_RESPONSE_SIZE must be made here too.
std::string warning_line(long long original) {
  return "Runner response size (" + std::to_string(original) +
         " bytes) exceeds maximum allowed size (134217728 bytes). Truncating data to fit.";
}
// The expected overall status details: the size measured before any change and the estimate after
// the last change.
std::string details_text(long long original, long long estimate) {
  return "Original size: " + std::to_string(original) +
         " bytes, truncated to approx: " + std::to_string(estimate) + " bytes";
}
// The single info line a truncation is expected to log, with the same two numbers as the details.
std::string info_line(long long original, long long estimate) {
  return "Successfully truncated response from " + std::to_string(original) + " to approx " +
         std::to_string(estimate) + " bytes";
}

// Checks the overall status and the log lines of a truncation.
void expect_reported(const RunnerItemOutput& m, const CaptureSink& logs, long long original,
                     long long estimate) {
  const auto& status = m.multi_output_response().status();
  EXPECT_EQ(status.code(), quelvora::api::SUCCESS);
  EXPECT_EQ(status.description(), "Success (output truncated to fit size limit)");
  EXPECT_EQ(status.details(), details_text(original, estimate));
  // Only the first warning is pinned here; the tests that clear media check the later warnings
  // themselves.
  const auto warnings = logs.messages(Level::warning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), warning_line(original));
  // ElementsAre makes this an exact match: one info line and nothing else at that level.
  EXPECT_THAT(logs.messages(Level::info), ElementsAre(info_line(original, estimate)));
}

// Each test gets a fresh capture of the log lines, with the level lowered to info so that the
// success line is recorded too.
class TruncationTest : public ::testing::Test {
 protected:
  // Goes through the shared logger so that its lines reach logs_, where expect_reported reads
  // them.
  bool truncate(RunnerItemOutput& m) {
    return truncate_runner_item_output(m, quelvora::utils::logging::logger());
  }
  ScopedLevel level_{Level::info};
  CaptureSink logs_;
};

TEST(TruncationRules, KeepIsTheTextsShareOfTheTargetLessTenPercentAndAtLeast100) {
  struct Case {
    long long bytes, current, keep;
  };
  for (const Case& c : std::vector<Case>{
           {1001, TARGET + 1, 900},     // 900.9: the fraction is dropped
           {1001, MAX + 1, 855},        // ratio below 0.95 once over the limit
           {2000, 2 * TARGET, 900},     // ratio 0.5
           {5000, 9 * TARGET, 500},     // 500.0 stays 500
           {1001, 10 * TARGET, 100},    // 90.09: raised to the floor
           {100000, 1000 * TARGET, 100},
       }) {
    // The streamed values name the failing case, which the loop would otherwise hide.
    EXPECT_EQ(truncation_keep(c.bytes, c.current), c.keep) << c.bytes << " at " << c.current;
  }
}

// Each case is a text, a number of code points to keep and the expected byte length of that
// prefix. In `mixed` the characters take 1, 2, 3 and 4 bytes, so keeping 3 gives 1 + 2 + 3 = 6
// bytes. Asking for more characters than the text has (5 of 4, or 9 of "hello") gives its whole
// length.
TEST(TruncationRules, Utf8PrefixCountsCodePointsAndNeverSplitsOne) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  struct Case {
    std::string text;
    std::size_t code_points, bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"hello", 3, 3},
           {"hello", 9, 5},
           {mixed, 0, 0},
           {mixed, 2, 3},
           {mixed, 3, 6},
           {mixed, 4, 10},
           {mixed, 5, 10},
           {"abcdefghij\xE2\x82\xAC" "k", 11, 13},    // the ASCII fast path stops before €
           {"abcdefgh" + mixed + "abcdefgh", 12, 18},  // and resumes after it
           // Bytes outside a well-formed sequence count one each.
           {"\xFF" "a", 1, 1},
           {"\x80\x80" "a", 2, 2},
           {"\xE2\x82" "a", 1, 1},            // truncated sequence: its lead byte alone
           {"\xE2\x82" "a", 3, 3},
           {"\xC0\xAF" "a", 1, 1},            // overlong form
           {"\xED\xA0\x80" "a", 3, 3},        // surrogate
           {"\xF4\x90\x80\x80", 1, 1},        // above U+10FFFF
           {"\xF0\x9F\x98", 1, 1},            // ends inside a sequence
       }) {
    EXPECT_EQ(utf8_prefix_bytes(c.text, c.code_points), c.bytes)
        << ::testing::PrintToString(c.text) << " keeping " << c.code_points;
  }
}

TEST_F(TruncationTest, MessagesWithoutResponseOrUnderTheLimitAreLeftAlone) {
  // A default message has no multi_output_response; the call must return false without creating
  // one.
  RunnerItemOutput empty;
  EXPECT_FALSE(truncate(empty));
  EXPECT_FALSE(empty.has_multi_output_response());

  // This message is under the limit, yet it holds what a truncation would touch: a long text, an
  // image and an overall status description. Comparing it with the copy shows that none of it
  // changed, and the sink shows that nothing was logged.
  RunnerItemOutput small;
  Output* out = small.mutable_multi_output_response()->add_outputs();
  out->mutable_data()->mutable_text()->set_raw(std::string(5000, 'a'));
  out->mutable_data()->mutable_image()->set_base64("img");
  small.mutable_multi_output_response()->mutable_status()->set_description("kept");
  const RunnerItemOutput before = small;
  EXPECT_FALSE(truncate(small));
  EXPECT_TRUE(MessageDifferencer::Equals(small, before));
  EXPECT_TRUE(logs_.messages().empty());
}

// One big ASCII text, padded to the limit exactly, then one byte more.
TEST_F(TruncationTest, OneByteOverTheLimitCutsTheTextByTheExactRule) {
  RunnerItemOutput m;
  auto* response = m.mutable_multi_output_response();
  // An overall status with values the truncation must overwrite.
  response->mutable_status()->set_code(quelvora::api::FAILURE);
  response->mutable_status()->set_description("replaced");
  Output* first = response->add_outputs();
  // The first output's own status must come through unchanged, since this output has no media to
  // clear.
  first->mutable_status()->set_code(quelvora::api::SUCCESS);
  first->mutable_status()->set_description("own status");
  std::string* raw = first->mutable_data()->mutable_text()->mutable_raw();
  // Leaves 10000 bytes for the tags, the length prefixes and the second output, before the exact
  // padding below.
  raw->assign(MAX - 10000, 'a');
  // The second output lies past the point where the estimate reaches the target, so its 5000-byte
  // text and its image must stay as they are.
  Output* second = response->add_outputs();
  second->mutable_data()->mutable_text()->set_raw(std::string(5000, 'b'));
  second->mutable_data()->mutable_image()->set_base64("img");
  const Output second_before = *second;

  // Pads the text by exactly the missing bytes. The assert confirms that no length prefix grew
  // with it, so the message is exactly at the limit.
  raw->append(MAX - size_of(m), 'a');
  ASSERT_EQ(size_of(m), MAX);
  // Exactly at the limit is not over it: nothing changes and nothing is logged.
  EXPECT_FALSE(truncate(m));
  EXPECT_EQ(size_of(m), MAX);
  EXPECT_TRUE(logs_.messages().empty());

  // One more byte makes the message MAX + 1 bytes.
  raw->push_back('a');
  const long long original = size_of(m);
  ASSERT_EQ(original, MAX + 1);
  // The text's length before the cut, needed to recompute the kept count and the estimate.
  const long long s = static_cast<long long>(raw->size());

  EXPECT_TRUE(truncate(m));

  // Recomputes the kept count with the header's formula in doubles rather than by calling
  // truncation_keep. The result is about 0.95 × 0.9 of s, far above the floor of 100.
  const auto keep = static_cast<long long>(
      (static_cast<double>(s) * (static_cast<double>(TARGET) / static_cast<double>(original))) *
      0.9);
  // The text is ASCII, so each kept character is one byte: keep letters plus the 42-byte suffix.
  ASSERT_EQ(static_cast<long long>(raw->size()), keep + 42);
  // The suffix begins with a newline, so the first byte that is not 'a' marks exactly where the
  // cut fell.
  EXPECT_EQ(raw->find_first_not_of('a'), static_cast<std::size_t>(keep));
  EXPECT_TRUE(std::string_view(*raw).ends_with(SUFFIX));
  // The estimate drops by the bytes the cut removed, with the suffix's 42 bytes counted against
  // the saving.
  const long long estimate = original - (s - (keep + 42));
  expect_reported(m, logs_, original, estimate);
  // Only the size warning is logged: the first output has no media and the second is never
  // reached.
  EXPECT_EQ(logs_.messages(Level::warning).size(), 1u);

  // Only outputs that lost media get a FAILURE status, so the first output keeps its own.
  EXPECT_EQ(first->status().code(), quelvora::api::SUCCESS);
  EXPECT_EQ(first->status().description(), "own status");
  // The estimate reached the target within the first output.
  EXPECT_TRUE(MessageDifferencer::Equals(*second, second_before));
  // Here the cut really fits: the caller's re-measure agrees.
  EXPECT_LE(size_of(m), MAX);
}

// The bulk sits in a field no rule touches (a URL), so the estimate never
// reaches the target and every output is visited.
TEST_F(TruncationTest, SizeThresholdsAndPartsWhenTheTargetIsNeverReached) {
  RunnerItemOutput m;
  auto* response = m.mutable_multi_output_response();
  Output* o0 = response->add_outputs();
  // Exactly 1000 bytes is not longer than 1000, so this text stays whole.
  o0->mutable_data()->mutable_text()->set_raw(std::string(1000, 'x'));
  // The URL alone puts the message over the limit. No rule touches it, so the estimate stays above
  // the target and every output is visited.
  o0->mutable_data()->mutable_text()->mutable_url()->assign(MAX, 'u');

  Output* o1 = response->add_outputs();
  // 1001 bytes is the shortest text that gets cut.
  o1->mutable_data()->mutable_text()->set_raw(std::string(1001, 'y'));
  // Four parts are added. The 1000-byte one is kept. The text-only one is kept because parts are
  // checked for string_value alone. The 1001-byte one is cut. The last one's long value sits in a
  // nested part, which is not looked at.
  auto* parts = o1->mutable_data()->mutable_parts();
  parts->Add()->mutable_data()->set_string_value(std::string(1000, 'p'));
  parts->Add()->mutable_data()->mutable_text()->set_raw(std::string(5000, 't'));  // no string_value
  parts->Add()->mutable_data()->set_string_value(std::string(1001, 'z'));
  parts->Add()->mutable_data()->add_parts()->mutable_data()->set_string_value(
      std::string(5000, 'n'));

  // 275 four-byte characters: 1100 bytes, fewer characters than it may keep.
  Output* o2 = response->add_outputs();
  // At this estimate truncation_keep(1100, …) comes to about 1100 × 0.95 × 0.9 ≈ 940 characters.
  // That is well above the 275 the text holds, so the text is kept whole and the suffix makes it
  // longer.
  std::string emoji;
  for (int i = 0; i < 275; ++i) emoji += "\xF0\x9F\x98\x80";
  o2->mutable_data()->mutable_text()->set_raw(emoji);

  const long long original = size_of(m);
  ASSERT_GT(original, MAX);
  EXPECT_TRUE(truncate(m));

  EXPECT_EQ(o0->data().text().raw(), std::string(1000, 'x'));
  // Replays the estimate in visit order: the output's text first, then its parts, each cut
  // computed at the estimate lowered by the cuts before it.
  long long estimate = original;
  const long long keep_text = truncation_keep(1001, estimate);
  EXPECT_EQ(o1->data().text().raw(), std::string(keep_text, 'y') + SUFFIX);
  estimate -= 1001 - (keep_text + 42);
  // Computed only after the text cut has lowered the estimate.
  const long long keep_part = truncation_keep(1001, estimate);
  EXPECT_EQ(o1->data().parts(0).data().string_value(), std::string(1000, 'p'));
  EXPECT_EQ(o1->data().parts(1).data().text().raw(), std::string(5000, 't'));
  // The part that had only a text must not gain a string_value.
  EXPECT_EQ(o1->data().parts(1).data().string_value(), "");
  EXPECT_EQ(o1->data().parts(2).data().string_value(), std::string(keep_part, 'z') + SUFFIX);
  EXPECT_EQ(o1->data().parts(3).data().parts(0).data().string_value(), std::string(5000, 'n'));
  estimate -= 1001 - (keep_part + 42);
  EXPECT_EQ(o2->data().text().raw(), emoji + SUFFIX);
  // A text kept whole still gets the suffix, which raises the estimate by 42.
  estimate += 42;

  expect_reported(m, logs_, original, estimate);
  // None of the outputs had media, so none was given a status.
  for (const Output& o : response->outputs()) EXPECT_FALSE(o.has_status());
  // Reported as truncated, yet still too large: only a re-measure tells.
  EXPECT_GT(size_of(m), MAX);
}

// Mostly ASCII, so that the cut (counted in characters) falls inside the
// text: 60 'a', then é, € and 😀 (69 bytes, 63 characters).
const std::vector<std::string> kPatternChars = [] {
  // One entry per character, so the byte size of the i-th character of a repeat can be read by
  // index.
  std::vector<std::string> chars(60, "a");
  chars.insert(chars.end(), {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"});
  return chars;
}();
// The same characters joined: one repeat of 69 bytes and 63 characters.
const std::string kPattern = [] {
  std::string s;
  for (const auto& c : kPatternChars) s += c;
  return s;
}();

// Bytes of the first `chars` characters of the repeated pattern.
std::size_t pattern_bytes(long long chars) {
  // Whole repeats count 69 bytes each; the remainder adds the sizes of the leading characters of
  // one repeat. For example, 61 characters give 60 + 2 = 62 bytes, and 126 give 138.
  const auto n = static_cast<long long>(kPatternChars.size());
  std::size_t bytes = static_cast<std::size_t>(chars / n) * kPattern.size();
  for (long long i = 0; i < chars % n; ++i) bytes += kPatternChars[static_cast<std::size_t>(i)].size();
  return bytes;
}

bool is_pattern_prefix(std::string_view text) {
  // Compares byte by byte against the pattern repeated from its start.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kPattern[i % kPattern.size()]) return false;
  }
  return true;
}

TEST_F(TruncationTest, MultibyteTextCutOnACharacterAndMediaClearedPastTheTarget) {
  // Held by pointer so the oversized message can be freed before the parsed copy is built, keeping
  // peak memory down.
  auto m = std::make_unique<RunnerItemOutput>();
  auto* response = m->mutable_multi_output_response();
  Output* o0 = response->add_outputs();
  auto* data = o0->mutable_data();
  std::string* raw = data->mutable_text()->mutable_raw();
  // The text alone exceeds the limit from the start; the search below only adds repeats.
  long long repeats = MAX / static_cast<long long>(kPattern.size()) + 7;
  // Room for up to 100 repeats beyond the starting count, so the appends below do not reallocate
  // the large buffer while they stay within that.
  raw->reserve(static_cast<std::size_t>(repeats + 100) * kPattern.size());
  for (long long i = 0; i < repeats; ++i) raw->append(kPattern);
  // The text cut alone brings the estimate under the target, and the target is checked before each
  // part, so this 2000-byte value is not cut.
  data->add_parts()->mutable_data()->set_string_value(std::string(2000, 'p'));
  // Media are cleared whatever the estimate, so these three 1000-byte values must go, each with
  // its own warning.
  data->mutable_image()->set_base64(std::string(1000, 'I'));
  data->mutable_audio()->set_base64(std::string(1000, 'A'));
  data->mutable_video()->set_base64(std::string(1000, 'V'));
  // To be replaced by the FAILURE status that marks an output which lost media.
  o0->mutable_status()->set_code(quelvora::api::SUCCESS);

  // This output lies past the target, so it must stay exactly as it was.
  Output* o1 = response->add_outputs();
  o1->mutable_data()->mutable_text()->set_raw(std::string(5000, 'q'));
  o1->mutable_data()->mutable_image()->set_base64("img");
  const Output o1_before = *o1;

  // Grow the text until the cut falls between é and €, where cutting a byte
  // too far or too short would split a character.
  const long long overhead = size_of(*m) - static_cast<long long>(raw->size());
  const auto pattern_size = static_cast<long long>(kPattern.size());
  // Searches for a repeat count whose kept count leaves 61 characters of the last partial repeat:
  // the 60 letters and é. The cut then falls right before €. Only the arithmetic runs here; the
  // text grows once afterwards.
  while (truncation_keep(repeats * pattern_size, repeats * pattern_size + overhead) %
             static_cast<long long>(kPatternChars.size()) !=
         61) {
    ++repeats;
  }
  while (static_cast<long long>(raw->size()) < repeats * pattern_size) raw->append(kPattern);
  const long long original = size_of(*m);
  const auto s = static_cast<long long>(raw->size());
  ASSERT_EQ(original, s + overhead);
  ASSERT_GT(original, MAX);
  EXPECT_TRUE(truncate(*m));

  // Check what the platform would see.
  const std::string wire = m->SerializeAsString();
  // Frees the original, so that only the serialized bytes and the parsed copy are in memory.
  m.reset();
  RunnerItemOutput parsed;
  // The cut output must still parse from its serialized form.
  ASSERT_TRUE(parsed.ParseFromString(wire));

  // The first cut is computed at the unlowered estimate, which is the original size.
  const long long keep = truncation_keep(s, original);
  const std::string& text = parsed.multi_output_response().outputs(0).data().text().raw();
  // A cut one byte off would land inside é or € and change this length.
  ASSERT_EQ(text.size(), pattern_bytes(keep) + 42);
  EXPECT_TRUE(is_pattern_prefix(std::string_view(text).substr(0, pattern_bytes(keep))));
  EXPECT_TRUE(std::string_view(text).ends_with(SUFFIX));
  // Both the text saving and the three 1000-byte media values lower the estimate.
  const long long estimate =
      original - (s - static_cast<long long>(text.size())) - 3 * 1000;
  // Shows the estimate was already at the target before the media went, so clearing them did not
  // depend on it.
  ASSERT_LE(original - (s - static_cast<long long>(text.size())), TARGET);

  const Output& out0 = parsed.multi_output_response().outputs(0);
  EXPECT_EQ(out0.data().parts(0).data().string_value(), std::string(2000, 'p'));
  EXPECT_EQ(out0.data().image().base64(), "");
  EXPECT_EQ(out0.data().audio().base64(), "");
  EXPECT_EQ(out0.data().video().base64(), "");
  EXPECT_EQ(out0.status().code(), quelvora::api::FAILURE);
  EXPECT_EQ(out0.status().description(), "Binary data cleared due to size limit");
  EXPECT_EQ(out0.status().details(),
            "Image/audio/video data was removed because response exceeded size limit");
  // The size warning comes first, then one warning per cleared field, in image, audio, video
  // order.
  EXPECT_THAT(logs_.messages(Level::warning),
              ElementsAre(warning_line(original), "Cleared image.base64 due to size limit",
                          "Cleared audio.base64 due to size limit",
                          "Cleared video.base64 due to size limit"));
  // The parsed copy is checked against the lines logged while the original was being truncated.
  expect_reported(parsed, logs_, original, estimate);
  EXPECT_TRUE(MessageDifferencer::Equals(parsed.multi_output_response().outputs(1), o1_before));
}

// Through the runner's member, which logs through the runner's logger.
TEST_F(TruncationTest, NothingQualifyingReplacesOnlyTheOverallStatus) {
  quelvora::testing::TestRunner runner(quelvora::testing::runner_options("127.0.0.1:1"));
  // Clearing the sink after building the runner leaves only the truncation's lines to count.
  logs_.clear();
  RunnerItemOutput m;
  auto* response = m.mutable_multi_output_response();
  auto* status = response->mutable_status();
  status->set_code(quelvora::api::FAILURE);
  status->set_description("old");
  status->set_req_id("req-1");
  // A details string of MAX bytes puts the message over the limit. No rule reduces it, so the
  // estimate stays at the original size, even though replacing the details makes the real message
  // small.
  status->mutable_details()->assign(MAX, 'd');
  Output* o0 = response->add_outputs();
  // Texts of exactly 1000 bytes and no media: nothing in any output qualifies for a cut or a
  // clear.
  o0->mutable_data()->mutable_text()->set_raw(std::string(1000, 'x'));
  o0->mutable_data()->add_parts()->mutable_data()->set_string_value(std::string(1000, 'p'));
  response->add_outputs()->mutable_data()->mutable_text()->set_raw("short");
  // A copy of the outputs for the element-wise comparison below.
  const auto outputs_before = response->outputs();

  const long long original = size_of(m);
  // Returns true although only the overall status changes.
  EXPECT_TRUE(runner._truncate_runner_item_output(m));

  // With nothing cut or cleared, the estimate equals the original size.
  expect_reported(m, logs_, original, original);
  EXPECT_EQ(logs_.messages(Level::warning).size(), 1u);
  EXPECT_EQ(status->req_id(), "req-1");  // only code, description and details are set
  ASSERT_EQ(response->outputs_size(), outputs_before.size());
  for (int i = 0; i < outputs_before.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(response->outputs(i), outputs_before.Get(i)));
  }
}

}  // namespace
}  // namespace quelvora_protocol

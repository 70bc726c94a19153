#include "quelvora/utils/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/api/service.pb.h"
#include "quelvora/utils/logging.h"

namespace quelvora::utils {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A response of two auto-annotation items, each with its own credential.
api::MultiRunnerItemResponse two_task_items() {
  api::MultiRunnerItemResponse resp;
  for (const char* id : {"task-a", "task-b"}) {
    auto* item = resp.add_runner_items();
    item->set_id(id);
    item->mutable_auto_annotation_request()->set_authorization_value(std::string("key-of-") + id);
  }
  return resp;
}

TEST(RedactTest, EveryPrintedFormHidesEveryCredentialAndKeepsTheRest) {
  const api::MultiRunnerItemResponse resp = two_task_items();
  logging::CaptureSink log;
  logging::logger().warning("response %s", resp);
  for (const std::string& text : {redacted_short_text(resp), redacted_text(resp),
                                  log.messages().at(0)}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(text, Not(HasSubstr("key-of-")));
    EXPECT_THAT(text, HasSubstr("task-a"));
    EXPECT_THAT(text, HasSubstr("task-b"));
    EXPECT_EQ(occurrences(text, REDACTED), 2);
  }
  // The message itself is left as it was; one without a credential prints as usual.
  EXPECT_EQ(resp.runner_items(1).auto_annotation_request().authorization_value(), "key-of-task-b");
  api::RunnerItem plain;
  plain.set_id("plain");
  EXPECT_EQ(redacted_short_text(plain), plain.ShortDebugString());
}

TEST(RedactTest, AddressesLoseTheirUserInformation) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"rtsp://user:secret@cam.local:554/live", "rtsp://***@cam.local:554/live"},
      {"https://token@host/v.mp4?x=@y", "https://***@host/v.mp4?x=@y"},
      {"rtsp://a@b:c@host/x", "rtsp://***@host/x"},
      {"http://host/path@x", "http://host/path@x"},
      {"/videos/me@home.mp4", "/videos/me@home.mp4"},
      {"rtsp://host", "rtsp://host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.url), c.shown) << c.url;
}

TEST(RedactTest, AddressCredentialsInFreeText) {
  const auto reps = url_credential_replacements("rtsp://a@b:c@cam/live");
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"rtsp://a@b:c@cam/live: Connection refused\n", "rtsp://***@cam/live: Connection refused\n"},
      {"from 'rtsp://a@b:c@cam/live' and rtsp://a@b:c@cam/live", "from 'rtsp://***@cam/live' and rtsp://***@cam/live"},
      // Printed in another form: the user information alone is hidden.
      {"Opening 'rtsp://a@b:c@cam:554/live'", "Opening 'rtsp://***@cam:554/live'"},
      {"[rtsp @ 0x1] no address here", "[rtsp @ 0x1] no address here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_texts(c.text, reps), c.shown) << c.text;
  EXPECT_TRUE(url_credential_replacements("rtsp://cam/live").empty());
  EXPECT_TRUE(url_credential_replacements("/videos/me@home.mp4").empty());
  // No user information at all: only the address itself, never a bare "@".
  const auto bare = url_credential_replacements("http://@host/x");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(replace_texts("[http @ 0x1] http://@host/x", bare), "[http @ 0x1] http://***@host/x");
}

TEST(RedactTest, AScanUpToACutNeverSplitsAMatch) {
  const std::vector<TextReplacement> reps{{"secret", "***"}};
  const std::string text = "ab secret cd";
  for (std::size_t end = 0; end <= text.size(); ++end) {
    std::string first;
    const std::size_t cut = replace_texts_until(text, end, reps, first);
    // Inside the match the cut moves to its end; elsewhere it stays.
    EXPECT_EQ(cut, end > 3 && end < 9 ? 9 : end) << end;
    std::string rest;
    replace_texts_until(std::string_view(text).substr(cut), text.size(), reps, rest);
    EXPECT_EQ(first + rest, "ab *** cd") << end;
  }
}

}  // namespace
}  // namespace quelvora::utils

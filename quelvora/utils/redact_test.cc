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

}  // namespace
}  // namespace quelvora::utils

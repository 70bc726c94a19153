// qp-test-labels: ffmpeg
// The media probe against the real prober on clips made at test time, and
// against a stand-in prober (a script first on the search path) for what the
// real one rarely does: hang, fail, or write bytes that are not UTF-8.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/child_canceller.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/video_metadata.h"
#include "testing/process_census.h"
#include "testing/test_runner.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelvora::testing::ScopedEnv;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::logger;
using quelvora::utils::logging::ScopedLevel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

const std::string kEntries = "stream=index,width,height:format=format_name,duration";

std::string command_line(const std::string& quoted_input) {
  return "Starting subprocess: ffprobe -i " + quoted_input +
         " -hide_banner -v warning -select_streams v -show_entries " + kEntries +
         " -show_optional_fields always -of json";
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory, the log at debug level, and the census of descriptors
// and children: every probe, whatever its end, leaves none behind.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qp-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fds_before_ = quelvora::testing::count_open_fds();
  }
  void TearDown() override {
    EXPECT_EQ(quelvora::testing::count_open_fds(), fds_before_);
    EXPECT_TRUE(quelvora::testing::child_pids().empty());
    fs::remove_all(dir_);
  }

  // (level, message) of every record, in order.
  std::vector<std::pair<Level, std::string>> lines() const {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : sink_.records()) out.emplace_back(r.level, r.message);
    return out;
  }

  // A clip made by ffmpeg from generated test pictures.
  void make_clip(const fs::path& path, std::vector<std::string> args) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path.string());
    ChildProcess ffmpeg(argv, {.stdout_stream = ChildProcess::Stream::kInherit});
    ASSERT_EQ(ffmpeg.wait(), 0);
  }

  fs::path dir_;
  ScopedLevel debug_{Level::debug};
  CaptureSink sink_;

 private:
  int fds_before_ = 0;
};

TEST_F(ProbeTest, TwoStreamClipAtAPathWithABlank) {
  const fs::path clip = dir_ / "two streams.mp4";
  make_clip(clip, {"-f", "lavfi", "-i", "testsrc=size=320x240:duration=0.2:rate=5", "-f", "lavfi",
                   "-i", "testsrc=size=640x360:duration=0.2:rate=5", "-map", "0", "-map", "1",
                   "-c:v", "mpeg4"});
  sink_.clear();
  const VideoMetadata m = get_video_metadata(clip.string(), logger());
  EXPECT_EQ(m.highest_resolution_stream_index, 1);
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 360);
  EXPECT_DOUBLE_EQ(m.duration_seconds, 0.2);
  EXPECT_THAT(lines(), ElementsAre(Pair(Level::debug, command_line("'" + clip.string() + "'")),
                                   Pair(Level::debug, "ffprobe finished with return code 0"),
                                   Pair(Level::debug, StartsWith("ffprobe stdout: {"))));
}

TEST_F(ProbeTest, MissingFile) {
  const std::string missing = (dir_ / "missing.mp4").string();
  try {
    get_video_metadata(missing, logger());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ffprobe failed with non-zero exit code: 1");
  }
  EXPECT_THAT(lines(), ElementsAre(Pair(Level::debug, command_line(missing)),
                                   Pair(Level::debug, "ffprobe finished with return code 1"),
                                   Pair(Level::debug, StartsWith("ffprobe stdout: ")),
                                   Pair(Level::warning, "ffprobe stderr: " + missing +
                                                            ": No such file or directory\n")));
}

TEST_F(ProbeTest, StreamWithoutDuration) {
  // A bare picture stream, as a live source delivers it, has no duration:
  // the prober reports it as unknown ("N/A"), which marks a live stream.
  const fs::path clip = dir_ / "live.mjpeg";
  make_clip(clip, {"-f", "lavfi", "-i", "testsrc=size=160x120:duration=0.2:rate=5", "-c:v",
                   "mjpeg", "-f", "mjpeg"});
  sink_.clear();
  const VideoMetadata m = get_video_metadata(clip.string(), logger());
  EXPECT_EQ(m.width, 160);
  EXPECT_EQ(m.height, 120);
  EXPECT_EQ(m.duration_seconds, -1.0);
  EXPECT_THAT(sink_.messages(Level::debug), Contains(HasSubstr("\"duration\": \"N/A\"")));
  EXPECT_TRUE(sink_.messages(Level::warning).empty());
}

// A stand-in prober: writes the given outputs, records its arguments and
// what it read from its standard input, then exits with the given status or
// hangs (through a child of its own, which holds the pipes too).
class StandInProbeTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    fs::create_directory(dir_ / "bin");
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }

  void stand_in(const std::string& out, const std::string& err, int status, bool hang = false) {
    write_file(dir_ / "out", out);
    write_file(dir_ / "err", err);
    const std::string d = dir_.string();
    const fs::path script = dir_ / "bin" / "ffprobe";
    write_file(script, "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > '" + d + "/args'\n"
                       "cat > '" + d + "/stdin'\n"
                       "cat '" + d + "/out'\n"
                       "cat '" + d + "/err' >&2\n" +
                       (hang ? "sleep 1000\n" : "") + "exit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string error_of(const std::string& input, std::chrono::duration<double> timeout = 60s) {
    try {
      get_video_metadata(input, logger(), timeout);
    } catch (const std::exception& e) {
      return std::string(exception_kind(e)) + ": " + e.what();
    }
    return "(no error)";
  }

  std::optional<ScopedEnv> path_;
};

const std::string kReport =
    R"({"streams":[{"index":0,"width":320,"height":240}],"format":{"duration":"2.000000"}})";

TEST_F(StandInProbeTest, ArgumentsAndStandardInput) {
  stand_in(kReport, "", 0);
  const std::string input = "/media/it's a clip?x=1&y=2";
  quelvora::testing::ScopedStdin runner_input("RUNNER INPUT\n");
  const VideoMetadata m = get_video_metadata(input, logger());
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(read_file(dir_ / "args"), "-i\n" + input + "\n-hide_banner\n-v\nwarning\n"
                                      "-select_streams\nv\n-show_entries\n" + kEntries +
                                      "\n-show_optional_fields\nalways\n-of\njson\n");
  // The prober reads nothing of the runner's own input.
  EXPECT_EQ(read_file(dir_ / "stdin"), "");
  EXPECT_THAT(lines(), ElementsAre(Pair(Level::debug, command_line("'/media/it'\"'\"'s a clip?x=1&y=2'")),
                                   Pair(Level::debug, "ffprobe finished with return code 0"),
                                   Pair(Level::debug, "ffprobe stdout: " + kReport)));
}

TEST_F(StandInProbeTest, DiagnosticsThatAreNotUtf8DoNotFailTheProbe) {
  stand_in(kReport, "remote said \xFF\xFE\n", 0);
  const VideoMetadata m = get_video_metadata("http://example.invalid/live", logger());
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(sink_.messages(Level::warning),
            std::vector<std::string>{"ffprobe stderr: remote said \xEF\xBF\xBD\xEF\xBF\xBD\n"});
}

TEST_F(StandInProbeTest, CredentialsOfTheAddressReachNoLogLine) {
  const std::string input = "rtsp://user:s3cret@cam.local/live";
  stand_in("", input + ": Connection refused\n", 1);
  EXPECT_EQ(error_of(input), "RuntimeError: ffprobe failed with non-zero exit code: 1");
  // The prober itself gets the address as given.
  EXPECT_THAT(read_file(dir_ / "args"), HasSubstr("\n" + input + "\n"));
  EXPECT_THAT(lines(), ElementsAre(Pair(Level::debug, command_line("'rtsp://***@cam.local/live'")),
                                   Pair(Level::debug, "ffprobe finished with return code 1"),
                                   Pair(Level::debug, "ffprobe stdout: "),
                                   Pair(Level::warning, "ffprobe stderr: rtsp://***@cam.local/live: "
                                                        "Connection refused\n")));
}

TEST_F(StandInProbeTest, Failures) {
  struct Case {
    const char* name;
    std::string out, err;
    int status;
    std::string error;
    std::vector<std::string> messages;  // after the command line
  };
  const Case cases[] = {
      {"non-zero status: the report is not parsed", "{", "bad input\n", 1,
       "RuntimeError: ffprobe failed with non-zero exit code: 1",
       {"ffprobe finished with return code 1", "ffprobe stdout: {", "ffprobe stderr: bad input\n"}},
      {"empty report", "", "", 0, "ValueError: ffprobe output is not valid JSON",
       {"ffprobe finished with return code 0", "ffprobe stdout: "}},
      {"report that is not UTF-8", "{\"\xFF\"}", "", 0, "ValueError: output is not valid UTF-8",
       {"ffprobe finished with return code 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in(c.out, c.err, c.status);
    sink_.clear();
    EXPECT_THAT(error_of("in.mp4"), StartsWith(c.error));
    std::vector<std::string> expected{command_line("in.mp4")};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(sink_.messages(), expected);
  }
}

TEST_F(StandInProbeTest, LongReportIsCutInTheLogOnly) {
  std::string report = R"({"streams":[)";
  for (int i = 0; i < 200; ++i) {
    report += R"({"index":)" + std::to_string(i) + R"(,"width":320,"height":240},)";
  }
  report += R"({"index":200,"width":1920,"height":1080}],"format":{"duration":"1"}})";
  ASSERT_GT(report.size(), LOG_BUFFER_LIMIT);
  stand_in(report, "", 0);
  const VideoMetadata m = get_video_metadata("in.mp4", logger());
  EXPECT_EQ(m.highest_resolution_stream_index, 200);
  EXPECT_EQ(sink_.messages(Level::debug).back(),
            "ffprobe stdout: " + report.substr(0, LOG_BUFFER_LIMIT) + "... (truncated, total " +
                std::to_string(report.size()) + " bytes)");
}

TEST_F(StandInProbeTest, AHangingProberIsKilledAfterTheLimit) {
  stand_in("{\"partial\":", "still working\n", 0, /*hang=*/true);
  EXPECT_EQ(error_of("in.mp4", 300ms), "RuntimeError: ffprobe failed with non-zero exit code: -9");
  EXPECT_THAT(lines(), ElementsAre(Pair(Level::debug, command_line("in.mp4")),
                                   Pair(Level::error, "Killing ffprobe process after 0.3 sec timeout"),
                                   Pair(Level::debug, "ffprobe finished with return code -9"),
                                   Pair(Level::debug, "ffprobe stdout: {\"partial\":"),
                                   Pair(Level::warning, "ffprobe stderr: still working\n")));
  EXPECT_TRUE(quelvora::testing::zombie_children().empty());
}

// A stopping runner cancels the probes of starting tasks: one in progress is
// killed at once, and one that begins afterwards is killed as it begins;
// either way the probe ends with its own error, long before its limit, and
// leaves no child. A prober that exits before it is tracked (its thread held
// up between starting and tracking it) escapes the kill, and the probe must
// still fail, not hand its report to a task that would start after the stop.
TEST_F(StandInProbeTest, ACancelledProbeEndsAtOnce) {
  enum class When { during, before, before_exited_untracked };
  const std::pair<When, const char*> cases[] = {
      {When::during, "cancelled during the probe"},
      {When::before, "cancelled before the probe"},
      {When::before_exited_untracked, "cancelled before a probe that exits successfully untracked"},
  };
  for (const auto& [when, name] : cases) {
    SCOPED_TRACE(name);
    const bool exits = when == When::before_exited_untracked;
    stand_in(exits ? kReport : "", "", 0, /*hang=*/!exits);
    fs::remove(dir_ / "args");
    std::optional<quelvora::testing::ProbeHeldUntilExitScope> hold;
    if (exits) hold.emplace();
    ChildCanceller canceller;
    if (when != When::during) canceller.cancel();
    std::thread canceller_thread([&] {
      if (when != When::during) return;
      // The stand-in has started once it wrote its arguments.
      ASSERT_TRUE(quelvora::testing::eventually([&] { return fs::exists(dir_ / "args"); }));
      canceller.cancel();
    });
    std::string error = "(no error)";
    try {
      get_video_metadata("in.mp4", logger(), 60s, &canceller);
    } catch (const std::exception& e) {
      error = std::string(exception_kind(e)) + ": " + e.what();
    }
    canceller_thread.join();
    EXPECT_EQ(hold ? hold->held() : 0, exits ? 1 : 0);
    EXPECT_EQ(error, "RuntimeError: ffprobe was stopped before it finished");
    EXPECT_TRUE(quelvora::testing::child_pids().empty());
  }
}

TEST_F(StandInProbeTest, WholeSecondsInTheTimeOutLine) {
  stand_in("", "", 0, /*hang=*/true);
  EXPECT_THAT(error_of("in.mp4", 1s), HasSubstr("-9"));
  EXPECT_TRUE(sink_.contains("Killing ffprobe process after 1 sec timeout", Level::error));
}

TEST_F(StandInProbeTest, NoProberOnTheSearchPath) {
  ScopedEnv empty_path("PATH", (dir_ / "bin").string());  // holds no ffprobe
  EXPECT_THAT(error_of("in.mp4"), StartsWith("FileNotFoundError: "));
  EXPECT_EQ(sink_.messages(), std::vector<std::string>{command_line("in.mp4")});
}

}  // namespace
}  // namespace quelvora_protocol::utils

// qp-test-labels: ffmpeg grpc
// What a task's children say and how it reads them, with the real ffprobe
// and ffmpeg: a live source over HTTP (no length) is probed as a live stream
// while a clip stays a file, and ffmpeg's own messages reach the runner's
// standard error whole, in order, with the credentials of the address
// hidden.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>

#include "quelvora_protocol/auto_annotation_task_run_fixture_test.h"

namespace quelvora_protocol::task_test {
namespace {

// Sends the process's standard error to a file for the scope. Nothing else
// of the test may restore or replace descriptor 2 meanwhile.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Puts the standard error back and returns what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// A local HTTP server that answers every request with a live MPEG-TS stream
// of unknown length: a fresh ffmpeg writing generated pictures in real time
// (10 a second, for `seconds`). Listens on a port the system chose.
class LiveHttpSource {
 public:
  explicit LiveHttpSource(int seconds) : seconds_(seconds) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LiveHttpSource() {
    ::shutdown(listener_, SHUT_RDWR);  // ends accept()
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (auto* producer : producers_) producer->kill();
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      connections_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(int conn) {
    std::string request;
    char buf[65536];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    utils::ChildProcess producer(
        {"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
         "testsrc=size=160x120:rate=10:duration=" + std::to_string(seconds_), "-c:v", "mpeg4", "-f",
         "mpegts", "pipe:1"},
        {.stdout_stream = utils::ChildProcess::Stream::kPipe});
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) producer.kill();
      producers_.push_back(&producer);
    }
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
    bool open = ::send(conn, header.data(), header.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(header.size());
    for (;;) {
      const ssize_t n = ::read(producer.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      // A client that went away (the prober reads only the start) ends it.
      if (open && ::send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        open = false;
        producer.kill();
      }
    }
    ::close(conn);
    producer.kill();
    producer.wait();
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(producers_, &producer);
  }

  const int seconds_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's until it has ended
  std::mutex mu_;
  bool stopping_ = false;                        // guarded by mu_
  std::vector<utils::ChildProcess*> producers_;  // guarded by mu_
};

// Pointers in ffmpeg's messages ("[tcp @ 0x55d0c0a4b080]") differ between runs.
std::string without_pointers(const std::string& text) {
  static const std::regex pointer("0x[0-9a-f]+");
  return std::regex_replace(text, pointer, "0x?");
}

// `text` without the lines of the runner's own demuxer (its library logs to
// the same standard error, "[nut @ 0x...] ..."), which may come between the
// child's lines.
std::string without_demuxer_lines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[nut @ ", 0) != 0) out += line + "\n";
  }
  return out;
}

TEST_F(TaskRunTest, ALiveSourceIsProbedAsLiveAndAClipAsAFile) {
  const LiveHttpSource source(/*seconds=*/2);
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(source.port()) + "/live.ts";
  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->FFMPEG_GLOBAL_ARGS = {"-loglevel", "info"};
  StderrToFile capture(dir_ / "stderr-live");
  const auto live = create(tagging_request(url), std::move(o));
  live->start();
  EXPECT_TRUE(live->_is_livestream);
  EXPECT_TRUE(log_.contains("[abc] Livestream video detected"));
  // The stream ends with its producer: the task reads it to the end.
  ASSERT_TRUE(finished(live));
  const std::string relayed = capture.restore();
  EXPECT_GT(runner_->predict_calls, 0);
  EXPECT_THAT(notice_names(received_annotations(fake_)), Contains("task-completed"));
  EXPECT_THAT(relayed, HasSubstr("Input #0, mpegts, from 'http://***@127.0.0.1:" +
                                 std::to_string(source.port()) + "/live.ts':\n"));
  EXPECT_THAT(relayed, Not(HasSubstr("secret")));

  log_.clear();
  const auto file = create(tagging_request(clip_.string()));
  file->start();
  EXPECT_FALSE(file->_is_livestream);
  EXPECT_TRUE(log_.contains("[abc] Fixed-size video detected (duration=2.00s)"));
  ASSERT_TRUE(finished(file));
}

TEST_F(TaskRunTest, FfmpegMessagesReachStandardErrorWholeInOrderWithoutCredentials) {
  // A port bound but not listening: connections to it are refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/live.ts";

  AutoAnnotationTaskOptions o;
  o.settings = test_settings();
  o.settings->FFMPEG_GLOBAL_ARGS = {"-loglevel", "info"};  // the banner and more
  // The prober would refuse the address first: stand in for it.
  o.probe = [](const std::string&, quelvora::utils::logging::Logger& log) {
    utils::VideoMetadata m(log);
    m.duration_seconds = 10.0;
    return m;
  };
  const std::vector<std::string> args = build_ffmpeg_args(*o.settings, url, 0, 0);
  std::string direct;
  {
    // What ffmpeg says when it runs by itself.
    utils::ChildProcess ffmpeg(args, {.stdout_stream = utils::ChildProcess::Stream::kPipe,
                                      .stderr_stream = utils::ChildProcess::Stream::kPipe});
    std::string out;
    ASSERT_EQ(ffmpeg.communicate(out, direct, std::nullopt), 1);
  }
  ASSERT_THAT(direct, HasSubstr(url + ": Connection refused\n"));

  std::string relayed;
  {
    // The runtime's own lines stay out of the comparison.
    ScopedLevel quiet(Level::fatal);
    StderrToFile capture(dir_ / "stderr-refused");
    const auto task = create(tagging_request(url), std::move(o));
    task->start();
    // The run fails (no stream on the pipe) and collects its child, which
    // ends the relay: everything is written by now.
    ASSERT_TRUE(finished(task));
    EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);
    relayed = capture.restore();
  }
  ::close(closed);
  EXPECT_THAT(relayed, Not(HasSubstr("secret")));
  EXPECT_THAT(relayed, HasSubstr("http://***@127.0.0.1:"));
  EXPECT_EQ(without_pointers(without_demuxer_lines(relayed)),
            without_pointers(quelvora::utils::replace_texts(
                direct, quelvora::utils::url_credential_replacements(url))));
}

}  // namespace
}  // namespace quelvora_protocol::task_test

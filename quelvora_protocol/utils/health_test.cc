/*
 * Tests the health-probe HTTP server over real loopback TCP sockets: raw client helpers connect,
 * send and read until the server closes, and replies are compared byte for byte once the Date
 * header has been checked and masked. Probe answers come from static flags on
 * HealthProbeRequestHandler that every handler shares, so cases reset them before and after use.
 * The fixture builds a HealthServer on a system-chosen port, runs serve_forever on its own thread,
 * and stops it with shutdown followed by join. Other cases capture log records or standard error
 * to check logging, escaping and error reports, and parse settings through an injected environment
 * lookup.
 */
#include "quelvora_protocol/utils/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

namespace logging = quelvora::utils::logging;
using H = HealthProbeRequestHandler;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// A raw TCP client

int connect_to(int port) {
  // A failed socket call short-circuits the connect and is reported by the same non-fatal check.
  // The negative descriptor is returned as it is, so later calls on it fail too.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
  }
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has already closed into an error return instead of
    // a SIGPIPE that would end the whole test binary.
    const ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    // ASSERT in a void helper leaves only this helper, not the calling test. A zero return would
    // otherwise loop here forever.
    ASSERT_GT(r, 0) << "send failed";
    // Partial sends advance the view. For example, a 100-byte request accepted as 60 bytes and
    // then 40 leaves an empty view after two passes.
    data.remove_prefix(static_cast<std::size_t>(r));
  }
}

// Everything the server sends until it closes. A connection the server keeps
// open longer than the (generous) bound fails the test.
std::string read_to_eof(int fd, std::chrono::milliseconds bound = 10s) {
  // The deadline is absolute, so every poll in the loop shares the one bound instead of each
  // getting a fresh ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll that times out means the server stayed silent and open until the deadline. A spent
    // deadline is tested first because poll with a zero timeout would return at once.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the server did not close the connection; got so far: " << out;
      return out;
    }
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero is an orderly close. Any other receive error, such as a reset, also ends the read
    // without a failure, and the caller then judges the bytes gathered.
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// `n` clients connect at once, then each sends `request`; returns what each
// received until the server closed. One generous bound covers everything, so
// a server that answers them one after another fails instead of hanging.
std::vector<std::string> burst(int port, int n, std::string_view request,
                               std::chrono::milliseconds bound = 30s) {
  // One deadline spans both the connect-and-send phase and the receive phase.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Yields true only if at least one descriptor became ready before the shared deadline.
  auto wait_all = [&](std::vector<pollfd>& fds) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 && ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) > 0;
  };
  std::vector<int> socks;
  std::vector<std::string> replies(static_cast<std::size_t>(n));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    // Non-blocking, so all n connects are started before any is accepted, and the server sees them
    // at the same time.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socks.push_back(fd);
    // EINPROGRESS is the normal result of a non-blocking connect that has not finished yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ADD_FAILURE() << "connect failed";
    }
  }
  auto close_all = [&] {
    for (int fd : socks) ::close(fd);
  };
  // Connected once writable; then the request goes out whole (it is small).
  std::vector<bool> sent(socks.size(), false);
  // Phase one repeats until each socket has been writable once and has had its request sent.
  for (std::size_t left = socks.size(); left > 0;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    // Only pending sockets are polled. `which` maps each poll slot back to its index in socks, and
    // so to its slot in sent and replies.
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (!sent[i]) {
        fds.push_back({socks[i], POLLOUT, 0});
        which.push_back(i);
      }
    }
    if (!wait_all(fds)) {
      ADD_FAILURE() << left << " of " << n << " clients still not connected";
      close_all();
      return replies;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // Error or hang-up events also give nonzero revents. The send then fails the EXPECT, but the
      // socket is still marked sent so the loop ends.
      if (fds[k].revents == 0) continue;
      // One send call is expected to take the whole small request. A short write is recorded as a
      // failure and is not retried.
      const ssize_t r = ::send(fds[k].fd, request.data(), request.size(), MSG_NOSIGNAL);
      EXPECT_EQ(r, static_cast<ssize_t>(request.size()));
      sent[which[k]] = true;
      --left;
    }
  }
  std::vector<bool> done(socks.size(), false);
  // Phase two reads until each server has closed its side of the connection.
  for (std::size_t left = socks.size(); left > 0;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (!done[i]) {
        fds.push_back({socks[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    if (!wait_all(fds)) {
      ADD_FAILURE() << left << " of " << n << " clients still without a complete reply";
      // Break rather than return, so the descriptors are still closed and partial replies still
      // come back.
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t r = ::recv(fds[k].fd, buf, sizeof buf, 0);
      if (r > 0) {
        replies[which[k]].append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        done[which[k]] = true;
        --left;
      }
    }
  }
  close_all();
  return replies;
}

// True while the server has neither sent anything on the connection nor
// closed it.
bool still_open_and_silent(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll reports POLLIN both for pending data and for a peer close, so zero events
  // means neither has happened yet.
  return ::poll(&p, 1, 0) == 0;
}

std::string http_exchange(int port, std::string_view request) {
  const int fd = connect_to(port);
  send_all(fd, request);
  std::string reply = read_to_eof(fd);
  ::close(fd);
  return reply;
}

std::string get(int port, const std::string& target) {
  // HTTP/1.0 with no headers, the smallest valid request.
  return http_exchange(port, "GET " + target + " HTTP/1.0\r\n\r\n");
}

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_http_date(std::string_view d) {
  // In the template, 'A' stands for an upper-case letter, 'a' for a lower-case letter and '0' for
  // a digit. Every other character must match literally.
  static constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (d.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    switch (kShape[i]) {
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      case '0': if (c < '0' || c > '9') return false; break;
      default: if (c != kShape[i]) return false;
    }
  }
  auto one_of = [](std::string_view names, std::string_view name) {
    const std::size_t at = names.find(name);
    // Each name takes four characters with its trailing space, so a real match starts at a
    // multiple of 4: "Wed" is found at 8 and "Nov" at 40.
    return at != std::string_view::npos && at % 4 == 0;
  };
  // The weekday fills offsets 0 to 2, and the month fills offsets 8 to 10 ("Sun, 06 Nov" has 'N'
  // at 8). The weekday is not checked against the date.
  return one_of("Mon Tue Wed Thu Fri Sat Sun", d.substr(0, 3)) &&
         one_of("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", d.substr(8, 3));
}

// The reply with its Date header's value checked and replaced by "DATE", or
// "<bad date>" in its place.
std::string with_date_masked(const std::string& reply) {
  // The leading CRLF makes only a header line that starts with "Date: " match, never text inside
  // the status line.
  const std::string_view key = "\r\nDate: ";
  const std::size_t at = reply.find(key);
  // With no Date header, or one without a line end, the reply is returned unchanged, so the exact
  // comparison fails and shows it.
  if (at == std::string::npos) return reply;
  const std::size_t from = at + key.size();
  const std::size_t end = reply.find("\r\n", from);
  if (end == std::string::npos) return reply;
  const std::string value = reply.substr(from, end - from);
  // A malformed value stays in the text inside the marker, so a mismatch shows what the server
  // sent.
  return reply.substr(0, from) + (is_http_date(value) ? "DATE" : "<bad date " + value + ">") +
         reply.substr(end);
}

// The exact form of a reply without a body.
::testing::AssertionResult IsBareReply(const std::string& reply, const std::string& status) {
  // Exact bytes in a fixed header order, with no Content-Type, no Content-Length and no body.
  const std::string expected =
      "HTTP/1.0 " + status + "\r\nServer: QuelvoraHealth/1.0\r\nDate: DATE\r\n\r\n";
  if (with_date_masked(reply) == expected) return ::testing::AssertionSuccess();
  // PrintToString escapes the CR and LF characters, so the failure message shows the reply's true
  // framing.
  return ::testing::AssertionFailure() << "reply was: " << ::testing::PrintToString(reply);
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The predicate is tried before each deadline check, so a condition that becomes true during the
  // last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // polling a condition, not timing a result
  }
  return true;
}

// Routes file descriptor 2 into a pipe while it lives.
class StderrCapture {
 public:
  // The write end is closed once it has been duplicated onto descriptor 2, which leaves descriptor
  // 2 as the pipe's only writer.
  StderrCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    // Text already buffered in stderr is flushed to the real destination before the swap, so it is
    // not captured.
    std::fflush(stderr);
    // The duplicate of the original descriptor 2 is what the destructor restores.
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  }
  ~StderrCapture() {
    // Flushing before the restore sends text buffered during the capture into the pipe, not to the
    // restored stream.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(read_fd_);
  }
  // Reads until the captured text contains every needle (or the bound passes).
  std::string read_until(const std::vector<std::string>& needles, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Finished only when every needle is present somewhere in all the text gathered so far.
    auto done = [&] {
      for (const auto& n : needles) {
        if (text_.find(n) == std::string::npos) return false;
      }
      return true;
    };
    char buf[4096];
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{read_fd_, POLLIN, 0};
      // A timeout or a poll error stops reading. The text gathered so far is returned for the
      // caller's matchers to judge.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t r = ::read(read_fd_, buf, sizeof buf);
      // The read end never sees end of file while descriptor 2 still writes into the pipe. The
      // loop ends on the needles, the deadline or a read error.
      if (r <= 0) break;
      text_.append(buf, static_cast<std::size_t>(r));
    }
    return text_;
  }

 private:
  // Read end of the pipe that descriptor 2 is redirected into.
  int read_fd_ = -1;
  // Duplicate of the original descriptor 2, kept for the restore.
  int saved_ = -1;
  // Accumulates across read_until calls, so a later call also searches earlier text.
  std::string text_;
};

// The flags are static and shared by every handler, so one case's settings would leak into the
// next without this.
void reset_flags() {
  H::is_ready = false;
  H::is_alive = false;
  H::is_startup = false;
}

// ---------------------------------------------------------------------------
// serve_health and the process-wide running state. These cases run first in
// this binary (and the servers they start are never stopped), so the first
// sees a process in which no health server was ever bound.

TEST(ServeHealthTest, RunningOnlyOnceASocketIsBound) {
  // All flags start false, and no health server has been started yet.
  EXPECT_FALSE(H::is_ready);
  EXPECT_FALSE(H::is_alive);
  EXPECT_FALSE(H::is_startup);
  EXPECT_FALSE(is_server_running());

  // A port held by another listening socket cannot be bound, address reuse
  // or not.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 asks the system for a free port, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy = ntohs(addr.sin_port);

  // Debug level, so a start line logged at debug would be captured if one were emitted.
  logging::ScopedLevel debug(logging::Level::debug);
  logging::CaptureSink sink;
  try {
    // A bind failure must surface as an exception from this call. Reaching the next line means the
    // call returned instead.
    serve_health("127.0.0.1", busy);
    ADD_FAILURE() << "serve_health returned";
  } catch (const OSError& e) {
    // The message carries the system's error text for the bind failure.
    EXPECT_THAT(e.what(), HasSubstr("Address already in use"));
  }
  // The start line is logged only after a successful bind.
  EXPECT_FALSE(sink.contains("Health server running"));
  EXPECT_FALSE(is_server_running());

  // On a background thread the caller learns nothing; the thread reports its
  // uncaught error on standard error.
  {
    StderrCapture err;
    // The same bind failure on a background thread. The error reaches the test only through
    // standard error.
    start_health_server_thread(busy, "127.0.0.1");
    // Both pieces are awaited because the thread's report may arrive in several writes.
    const std::string text = err.read_until({"Exception in thread Thread-", "Address already in use"});
    EXPECT_THAT(text, HasSubstr("Exception in thread Thread-"));
    EXPECT_THAT(text, HasSubstr("OSError: [Errno 98] Address already in use"));
  }
  EXPECT_FALSE(sink.contains("Health server running"));
  // A thread whose bind failed leaves the running state false.
  EXPECT_FALSE(is_server_running());
  ::close(holder);

  // Port 0 and every interface: the start line names "localhost" and the
  // port the system chose, and the server answers on it.
  start_health_server_thread(0);
  // The start line is logged asynchronously by the server thread, so the test polls for it.
  ASSERT_TRUE(wait_until([&] { return sink.contains("Health server running on localhost:"); }));
  EXPECT_TRUE(wait_until([] { return is_server_running(); }));
  const std::string prefix = "Health server running on localhost:";
  std::string digits;
  // Scans every debug message and keeps the port from the last matching start line.
  for (const auto& msg : sink.messages(logging::Level::debug)) {
    if (msg.rfind(prefix, 0) == 0) digits = msg.substr(prefix.size());
  }
  ASSERT_FALSE(digits.empty());
  // Only digits are accepted, because stoi would accept trailing junk.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  const int port = std::stoi(digits);
  EXPECT_NE(port, 0);
  // Every flag is still false here, so the liveness probe answers 500. This proves a server is
  // answering on the reported port.
  EXPECT_TRUE(IsBareReply(get(port, "/healthz/liveness"), "500 Internal Server Error"));
}

// ---------------------------------------------------------------------------
// A stoppable server on 127.0.0.1 with a port of the system's choice.

class HealthServerTest : public ::testing::Test {
 protected:
  // Each case starts with every probe flag false.
  void SetUp() override { reset_flags(); }
  // The server is stopped before the flags are reset, so no handler reads them mid-reset. The
  // extra-logs override is then cleared for later cases.
  void TearDown() override {
    stop();
    reset_flags();
    testing_hooks::set_extra_logs(std::nullopt);
  }

  // Binds port 0 on loopback. The server must exist before its thread starts, because the thread
  // receives its raw pointer.
  void start(HealthServerOptions options = {}, HealthHandlerFactory factory = {}) {
    server_ = std::make_unique<HealthServer>("127.0.0.1", 0, std::move(factory), options);
    // The raw pointer stays valid because stop joins the thread before destroying the server.
    thread_ = std::thread([s = server_.get()] { s->serve_forever(); });
  }
  // A case that never called start has no server, so TearDown can call this unconditionally.
  void stop() {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
    server_.reset();
  }
  // The port the system actually chose, read back from the server.
  int port() const { return server_->port(); }

  std::unique_ptr<HealthServer> server_;
  std::thread thread_;
};

TEST_F(HealthServerTest, EachProbeAnswersFromItsOwnFlag) {
  start();
  // Each path is paired with the static flag that is expected to decide its answer.
  const std::vector<std::pair<std::string, std::atomic<bool>*>> probes = {
      {"/healthz/liveness", &H::is_alive},
      {"/healthz/readiness", &H::is_ready},
      {"/healthz/startup", &H::is_startup}};
  for (const auto& [path, _] : probes) {
    // With every flag false, each probe answers 500.
    EXPECT_TRUE(IsBareReply(get(port(), path), "500 Internal Server Error")) << path;
  }
  // Raising one flag at a time shows that each path reads only its own flag. The last pass leaves
  // is_startup set, which the keep-alive check below relies on.
  for (const auto& [raised_path, flag] : probes) {
    // Clears the flag raised by the previous pass.
    reset_flags();
    *flag = true;
    for (const auto& [path, _] : probes) {
      EXPECT_TRUE(IsBareReply(get(port(), path),
                              path == raised_path ? "200 OK" : "500 Internal Server Error"))
          << path << " with only " << raised_path << "'s flag set";
    }
  }
  // An HTTP/1.1 client asking to keep the connection still gets an HTTP/1.0
  // reply and a closed connection.
  EXPECT_TRUE(IsBareReply(http_exchange(port(), "GET /healthz/startup HTTP/1.1\r\nHost: x\r\n"
                                                "Connection: keep-alive\r\n\r\n"),
                          "200 OK"));
}

TEST_F(HealthServerTest, AnyOtherTargetIs404) {
  // The flag is raised first, so the 404s cannot come from a false flag. The final 200 confirms
  // this.
  H::is_alive = true;
  start();
  // Matching is exact: a query string, a trailing slash, a change of case, a partial path or an
  // absolute URI each miss.
  for (const char* target : {"/healthz/liveness?verbose=1", "/healthz/liveness/", "/HEALTHZ/LIVENESS",
                             "/healthz/Liveness", "/", "/healthz", "http://x/healthz/liveness"}) {
    EXPECT_TRUE(IsBareReply(get(port(), target), "404 Not Found")) << target;
  }
  EXPECT_TRUE(IsBareReply(get(port(), "/healthz/liveness"), "200 OK"));
}

TEST_F(HealthServerTest, ServerErrorReplies) {
  start();
  // Error replies carry these headers after the common ones, with the body length appended.
  const std::string error_headers =
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // after the header block
  };
  // Each case fails at a different step: the method, the request-line shape, the version, or a
  // request line or header longer than the server accepts.
  const Case cases[] = {
      {"HEAD /healthz/liveness HTTP/1.0\r\n\r\n", "501 Not Implemented", ""},
      {"POST /healthz/liveness HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "501 Not Implemented",
       "501 Not Implemented\n"},
      {"DELETE / HTTP/1.1\r\n\r\n", "501 Not Implemented", "501 Not Implemented\n"},
      {"garbage\r\n\r\n", "400 Bad Request", "400 Bad Request\n"},
      {"GET /healthz/liveness\r\n", "400 Bad Request", "400 Bad Request\n"},  // no version
      {"GET /healthz/liveness HTTP/x.y\r\n\r\n", "400 Bad Request", "400 Bad Request\n"},
      {"GET /healthz/liveness HTTP/1.0 extra\r\n\r\n", "400 Bad Request", "400 Bad Request\n"},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.0\r\n\r\n", "400 Bad Request",
       "400 Bad Request\n"},
      {"GET / HTTP/1.0\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", "400 Bad Request",
       "400 Bad Request\n"},
  };
  // Each case uses a fresh connection, because the server closes the connection after every reply.
  for (const Case& c : cases) {
    const std::string reply = http_exchange(port(), c.request);
    // HEAD omits the body but keeps Content-Length at 20, the length of "501 Not Implemented\n".
    // Other cases use the body's own size, for example 16 for "400 Bad Request\n".
    const std::string expected = "HTTP/1.0 " + c.status + "\r\nServer: QuelvoraHealth/1.0\r\nDate: DATE\r\n" +
                                 error_headers + (c.body.empty() ? "20" : std::to_string(c.body.size())) +
                                 "\r\n\r\n" + c.body;
    // The request is cut to 60 characters in the message, so the 70 KiB cases do not flood the
    // output.
    EXPECT_EQ(with_date_masked(reply), expected)
        << c.request.substr(0, 60);
  }
  // The server goes on serving.
  EXPECT_TRUE(IsBareReply(get(port(), "/healthz/readiness"), "500 Internal Server Error"));
}

TEST_F(HealthServerTest, StalledClientsAreDroppedWithoutBlockingLaterProbes) {
  // A short timeout, so the stalled clients are dropped well within the ten-second bound of
  // read_to_eof.
  start({.request_timeout = 200ms});
  H::is_ready = true;
  // Connects and sends nothing at all.
  const int silent = connect_to(port());
  const int partial = connect_to(port());
  send_all(partial, "GET /healthz/readiness HTTP/1.0\r\nHost: x\r\n");  // never ends its headers
  // The probe is answered while the two stalled clients still hold connections.
  EXPECT_TRUE(IsBareReply(get(port(), "/healthz/readiness"), "200 OK"));
  // Once the timeout passes, both stalled clients are closed with no reply at all.
  EXPECT_EQ(read_to_eof(silent), "");
  EXPECT_EQ(read_to_eof(partial), "");
  ::close(silent);
  ::close(partial);
}

TEST_F(HealthServerTest, IdleClientsDoNotDelayOtherProbes) {
  // Idle clients are given far longer than the test may take: a probe is
  // answered only if it does not have to wait for them.
  start({.request_timeout = 1h});
  H::is_ready = true;
  const int silent = connect_to(port());
  const int partial = connect_to(port());
  send_all(partial, "GET /healthz/readiness HTTP/1.0\r\nHost: x\r\n");
  // Sends a single byte of the request line and then pauses.
  const int dribbling = connect_to(port());
  send_all(dribbling, "G");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsBareReply(get(port(), "/healthz/readiness"), "200 OK"));
  }
  for (int fd : {silent, partial, dribbling}) {
    // None of the idle clients has been answered or closed.
    EXPECT_TRUE(still_open_and_silent(fd));
  }
  // The slow ones are still served when they finish.
  send_all(dribbling, "ET /healthz/readiness HTTP/1.0\r\n\r\n");
  // Completing the request line and the blank line gets the normal reply.
  EXPECT_TRUE(IsBareReply(read_to_eof(dribbling), "200 OK"));
  send_all(partial, "\r\n");
  // The partial client only lacked the blank line that ends its headers.
  EXPECT_TRUE(IsBareReply(read_to_eof(partial), "200 OK"));
  EXPECT_TRUE(still_open_and_silent(silent));
  for (int fd : {silent, partial, dribbling}) ::close(fd);
}

TEST_F(HealthServerTest, ABurstOfConcurrentClientsIsAnsweredInFull) {
  start();
  // The flag is read on each request, so raising it after the start still takes effect.
  H::is_alive = true;
  int answered = 0;
  for (const std::string& reply : burst(port(), 200, "GET /healthz/liveness HTTP/1.0\r\n\r\n")) {
    // Counting gives one summary failure instead of up to 200 separate ones.
    answered += IsBareReply(reply, "200 OK") ? 1 : 0;
  }
  EXPECT_EQ(answered, 200);
}

TEST_F(HealthServerTest, AtTheConnectionLimitTheLongestWaitingClientMakesRoom) {
  // A connection limit of 3, and an idle timeout too long to play any part.
  start({.request_timeout = 1h, .max_connections = 3});
  H::is_alive = true;
  std::vector<int> idle;
  // Three idle connections fill the limit before the probe arrives.
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(port()));
  // The probe is a fourth connection, so one idle connection must be dropped to admit it.
  EXPECT_TRUE(IsBareReply(get(port(), "/healthz/liveness"), "200 OK"));
  // The earliest connection is the one closed, and it receives no bytes.
  EXPECT_EQ(read_to_eof(idle[0]), "");  // dropped without a reply
  EXPECT_TRUE(still_open_and_silent(idle[1]));
  EXPECT_TRUE(still_open_and_silent(idle[2]));
  for (int fd : idle) ::close(fd);
}

TEST_F(HealthServerTest, ClientThatLeavesEarlyDoesNotStopTheServer) {
  start();
  for (int i = 0; i < 3; ++i) {
    // Each client sends a full request and closes before the reply can be written.
    const int fd = connect_to(port());
    send_all(fd, "GET /healthz/liveness HTTP/1.0\r\n\r\n");
    ::close(fd);  // gone before the reply
  }
  // Connects and closes without sending a byte.
  const int fd = connect_to(port());
  ::close(fd);  // gone before sending anything
  // The server still answers after all of these early departures.
  EXPECT_TRUE(IsBareReply(get(port(), "/healthz/liveness"), "500 Internal Server Error"));
}

// Ready regardless of the flag; remembers what it saw of each request.
class AlwaysReady : public HealthProbeRequestHandler {
 public:
  // Shared between the test and every handler the factory makes, so requests from all connections
  // land in one list.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> requests;  // guarded by mu
  };
  explicit AlwaysReady(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  // Only readiness is overridden. Liveness and startup still come from the static flags.
  bool handle_readiness_probe() override { return true; }
  // Records the request and then delegates, so the base class still chooses the reply.
  void do_GET() override {
    {
      std::lock_guard<std::mutex> lock(seen_->mu);
      // The test expects the header lookup to ignore the name's case and to drop spaces around the
      // value. A missing header is recorded as "-".
      seen_->requests.push_back(request_method() + " " + request_target() + " " + request_version() +
                                " probe=" + request_header("x-probe").value_or("-"));
    }
    HealthProbeRequestHandler::do_GET();
  }

 private:
  std::shared_ptr<Seen> seen_;
};

TEST_F(HealthServerTest, DerivedHandlerProbesTakeEffect) {
  auto seen = std::make_shared<AlwaysReady::Seen>();
  start({}, [seen] { return std::make_unique<AlwaysReady>(seen); });
  // Answers 200 although is_ready is false, which shows the override took effect.
  EXPECT_TRUE(IsBareReply(http_exchange(port(), "GET /healthz/readiness HTTP/1.1\r\n"
                                                "X-Probe:  kubelet \r\n\r\n"),
                          "200 OK"));
  // Liveness still follows its flag, which is false.
  EXPECT_TRUE(IsBareReply(get(port(), "/healthz/liveness"), "500 Internal Server Error"));
  // Both replies were read to the end, so both requests were already recorded before this point.
  std::lock_guard<std::mutex> lock(seen->mu);
  EXPECT_THAT(seen->requests, ::testing::ElementsAre("GET /healthz/readiness HTTP/1.1 probe=kubelet",
                                                     "GET /healthz/liveness HTTP/1.0 probe=-"));
}

// ---------------------------------------------------------------------------
// log_message and EXTRA_LOGS

TEST_F(HealthServerTest, ExtraLogsTurnsEachReplyIntoOneDebugRecord) {
  start();
  logging::ScopedLevel debug(logging::Level::debug);
  logging::CaptureSink sink;

  // With extra logs off, neither the normal reply nor the error reply produces a record.
  testing_hooks::set_extra_logs(false);
  get(port(), "/healthz/liveness");
  http_exchange(port(), "POST / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(sink.records().empty());

  testing_hooks::set_extra_logs(true);
  // Request text is data, never a template: "%s%n" arrives verbatim.
  for (const std::string target : {"/healthz/liveness", "/%s%n%d"}) {
    sink.clear();
    const std::string reply = get(port(), target);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << target;
    EXPECT_EQ(records[0].level, logging::Level::debug);
    const std::string code = target == "/healthz/liveness" ? "500" : "404";
    // A record holds the quoted request line, the status code and the reply's byte count. For
    // example, a 500 reply of N bytes ends in "500 N".
    EXPECT_EQ(records[0].message,
              "\"GET " + target + " HTTP/1.0\" " + code + " " + std::to_string(reply.size()));
  }

  sink.clear();
  const std::string reply = http_exchange(port(), "POST /%n HTTP/1.0\r\n\r\n");
  // An error reply produces two records: the error message first, then the request line.
  EXPECT_THAT(sink.messages(logging::Level::debug),
              ::testing::ElementsAre("code 501, message Unsupported method ('POST')",
                                     "\"POST /%n HTTP/1.0\" 501 " + std::to_string(reply.size())));
}

TEST_F(HealthServerTest, RequestTextIsEscapedInLogLines) {
  start();
  logging::ScopedLevel debug(logging::Level::debug);
  logging::CaptureSink sink;
  testing_hooks::set_extra_logs(true);
  using namespace std::string_literals;
  struct Case {
    std::string request;
    std::vector<std::string> lines;  // "N" stands for the reply's size
  };
  // Control bytes and bytes from 0x7f up appear as lower-case \xNN, so CR becomes \x0d. A
  // backslash is doubled.
  const Case cases[] = {
      {"GET /a\x01" "b\x7f\xc3\xa9\rc\\d HTTP/1.0\r\n\r\n",
       {"\"GET /a\\x01b\\x7f\\xc3\\xa9\\x0dc\\\\d HTTP/1.0\" 404 N"}},
      {"\x1b[2J\x1b[H a fake line\r\n\r\n",
       {"code 400, message Bad request syntax ('\\x1b[2J\\x1b[H a fake line')",
        "\"\\x1b[2J\\x1b[H a fake line\" 400 N"}},
      {"GET / HTTP/1.0\x00\r\n\r\n"s,
       {"code 400, message Bad request version ('HTTP/1.0\\x00')", "\"GET / HTTP/1.0\\x00\" 400 N"}},
      {"P\x00ST / HTTP/1.0\r\n\r\n"s,
       {"code 501, message Unsupported method ('P\\x00ST')", "\"P\\x00ST / HTTP/1.0\" 501 N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    sink.clear();
    const std::string reply = http_exchange(port(), c.request);
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      // The trailing N is replaced by the actual reply size before comparing.
      if (line.back() == 'N') line.replace(line.size() - 1, 1, std::to_string(reply.size()));
      expected.push_back(line);
    }
    EXPECT_EQ(sink.messages(logging::Level::debug), expected);
  }
}

class ThrowingLogger : public logging::Logger {
 protected:
  // Every emit throws, to test how log_message handles a failing target.
  void emit(logging::Level, std::string, bool) override { throw RuntimeError("sink exploded"); }
};

TEST(LogMessageTest, FailureToLogIsReportedAtErrorLevel) {
  logging::ScopedLevel debug(logging::Level::debug);
  logging::CaptureSink sink;
  ThrowingLogger failing;
  // Debug logging is routed to the throwing logger, while the capture sink still receives
  // error-level records.
  testing_hooks::set_debug_log_target(&failing);
  testing_hooks::set_extra_logs(true);
  HealthProbeRequestHandler handler;  // bound to no request, as a runner is
  // The target's exception must not escape log_message. It is reported instead as one error
  // record.
  EXPECT_NO_THROW(handler.log_message("\"%s\" %s %s", "GET /%s HTTP/1.0", 200, 57));
  testing_hooks::set_extra_logs(false);
  // With extra logs off, the target is not called, so no second error record appears.
  handler.log_message("dropped %s", "x");  // off: the target is not even called
  testing_hooks::set_extra_logs(std::nullopt);
  // The routing is restored, so later cases log normally again.
  testing_hooks::set_debug_log_target(nullptr);

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::error);
  // The report names the failure and repeats the format string and the arguments, with string
  // arguments quoted.
  EXPECT_EQ(records[0].message,
            "Error during debug logging: sink exploded. Format String: \"%s\" %s %s, "
            "Arguments: ('GET /%s HTTP/1.0', 200, 57)");
  // The record also carries a traceback that names the thrown error.
  EXPECT_THAT(records[0].traceback, HasSubstr("RuntimeError: sink exploded"));
}

TEST(LogMessageTest, TextWithoutArgumentsIsWrittenAsItStands) {
  logging::ScopedLevel debug(logging::Level::debug);
  logging::CaptureSink sink;
  testing_hooks::set_extra_logs(true);
  HealthProbeRequestHandler handler;
  // With no arguments, the text is not treated as a format, so a lone % is written as it stands.
  handler.log_message("100% done");
  // With arguments, %% collapses to a single %, so both calls produce the same line.
  handler.log_message("%d%% done", 100);
  testing_hooks::set_extra_logs(std::nullopt);
  EXPECT_THAT(sink.messages(), ::testing::ElementsAre("100% done", "100% done"));
}

TEST(HealthSettingsTest, ExtraLogsFlag) {
  // Only these exact spellings are true. An unset variable, an empty value, a leading space and
  // "on" are all false.
  const std::map<std::optional<std::string>, bool> cases = {
      {std::nullopt, false}, {"true", true},   {"TRUE", true},    {"1", true},      {"yes", true},
      {"Yes", true},         {"", false},      {" true", false},  {"false", false}, {"0", false},
      {"no", false},         {"on", false}};
  for (const auto& [value, expected] : cases) {
    // The lookup yields the case's value only for EXTRA_LOGS and nothing for any other name.
    const EnvLookup env = [v = value](std::string_view name) -> std::optional<std::string> {
      return name == "EXTRA_LOGS" ? v : std::nullopt;
    };
    EXPECT_EQ(parse_health_settings(env).EXTRA_LOGS, expected) << value.value_or("<unset>");
  }
}

TEST(HealthProbeRequestHandlerTest, UnboundHandlerReadsFlagsButCannotReply) {
  reset_flags();
  // A handler with no request bound to it still reads the static flags.
  HealthProbeRequestHandler handler;
  H::is_startup = true;
  EXPECT_TRUE(handler.handle_startup_probe());
  EXPECT_FALSE(handler.handle_liveness_probe());
  EXPECT_FALSE(handler.handle_readiness_probe());
  // Replying needs a bound request, so do_GET throws RuntimeError.
  EXPECT_THROW(handler.do_GET(), RuntimeError);
  reset_flags();
}

}  // namespace
}  // namespace quelvora_protocol::utils

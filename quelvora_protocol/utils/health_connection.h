// Internal to the health server (health.cc, health_server.cc): the state of
// one accepted connection and the incremental reader of a request head. Not
// part of the library's interface; include health.h instead.
//
// Thread-safety: none. A HealthServer touches these objects only on the thread
// that runs its serve_forever().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvora_protocol::utils {

class HealthProbeRequestHandler;

namespace detail {

// What the server knows of a request before a handler sees it.
struct RequestHead {
  enum class Status { incomplete, complete, malformed, too_large };
  Status status = Status::incomplete;
  std::string request_line;  // without its line break
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error_message;  // for malformed / too_large, already safe to log
};

// Reads the request line and the header block as bytes arrive, within a size
// bound. A malformed request line is decided as soon as the line is complete,
// without waiting for headers that may never come.
class RequestHeadParser {
 public:
  explicit RequestHeadParser(std::size_t max_head) : max_head_(max_head) {}

  // Appends bytes (at most room() of them) and returns the status so far.
  RequestHead::Status feed(std::string_view bytes);
  // The client ended its side: a head whose request line arrived counts as
  // complete; with less, the status stays incomplete (nothing to answer).
  RequestHead::Status at_eof();
  // How many more bytes the head may take.
  std::size_t room() const noexcept { return max_head_ > buf_.size() ? max_head_ - buf_.size() : 0; }
  RequestHead& head() noexcept { return head_; }

 private:
  void take_line(std::string_view line);

  std::size_t max_head_;
  std::string buf_;
  std::size_t scan_ = 0;  // start of the first line not yet taken
  bool have_request_line_ = false;
  RequestHead head_;
};

// One accepted connection. The handler serving its request writes the reply
// into it (write_all queues the bytes); the server sends them when the socket
// takes them, so a client that reads slowly never holds up the others.
class HttpConnection {
 public:
  enum class Phase {
    reading,    // waiting for the request head
    writing,    // sending the queued reply
    lingering,  // reply sent, sending side shut; discarding what still arrives
  };

  HttpConnection(int fd, std::size_t max_head, std::chrono::steady_clock::time_point deadline_at)
      : deadline(deadline_at), parser(max_head), fd_(fd) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  int fd() const noexcept { return fd_; }

  // Queues reply bytes; the server sends them after the handler returns.
  void write_all(std::string_view data) {
    out_.append(data);
    bytes_written_ += data.size();
  }
  // Reply bytes queued so far (the reply's size once the handler returned).
  std::size_t bytes_written() const noexcept { return bytes_written_; }
  // The queued bytes not yet sent.
  std::string_view unsent() const noexcept { return std::string_view(out_).substr(sent_); }
  void mark_sent(std::size_t n) noexcept { sent_ += n; }

  // The server's bookkeeping.
  Phase phase = Phase::reading;
  bool closed = false;  // to be dropped by the server
  std::chrono::steady_clock::time_point deadline;  // of the current phase
  RequestHeadParser parser;
  std::unique_ptr<HealthProbeRequestHandler> handler;  // kept to report a reply not delivered

 private:
  int fd_;
  std::string out_;
  std::size_t sent_ = 0;
  std::size_t bytes_written_ = 0;
};

// The server's access to a handler's request state.
struct HealthHandlerAccess {
  static void bind(HealthProbeRequestHandler& h, RequestHead& head, HttpConnection* conn);
  static void unbind(HealthProbeRequestHandler& h);
  static void send_error(HealthProbeRequestHandler& h, int code, const std::string& message);
};

// Request text as it may appear in a log line: printable ASCII as it is, a
// backslash doubled, every other byte as \xHH (so control characters cannot
// forge or break lines, and the text reads back unambiguously).
std::string escape_log_text(std::string_view text);

}  // namespace detail
}  // namespace quelvora_protocol::utils

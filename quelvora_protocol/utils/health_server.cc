// HealthServer: binding, and serving many connections from one thread.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/health.h"
#include "quelvora_protocol/utils/health_connection.h"

namespace quelvora_protocol::utils {

namespace logging = quelvora::utils::logging;
using Clock = std::chrono::steady_clock;

namespace {

std::string os_error_text(int err) {
  return "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err);
}

[[noreturn]] void throw_os_error(int err) { throw OSError(os_error_text(err)); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "METHOD target HTTP/d.d", words separated by runs of blanks.
bool parse_request_line(detail::RequestHead& head) {
  std::vector<std::string_view> words;
  std::string_view rest = head.request_line;
  while (!rest.empty()) {
    rest = trim_blanks(rest);
    if (rest.empty()) break;
    std::size_t end = rest.find_first_of(" \t");
    if (end == std::string_view::npos) end = rest.size();
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (words.size() != 3) {
    head.error_message = "Bad request syntax ('" + detail::escape_log_text(head.request_line) + "')";
    return false;
  }
  const std::string_view version = words[2];
  const std::size_t dot = version.find('.');
  if (version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos ||
      !is_digits(version.substr(5, dot - 5)) || !is_digits(version.substr(dot + 1))) {
    head.error_message = "Bad request version ('" + detail::escape_log_text(version) + "')";
    return false;
  }
  head.method = words[0];
  head.target = words[1];
  head.version = version;
  return true;
}

sockaddr_in resolve_ipv4(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
  }
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw_os_error(errno);
    throw OSError("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
  }
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return addr;
}

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Request heads and connections

namespace detail {

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void RequestHeadParser::take_line(std::string_view line) {
  if (!have_request_line_) {
    if (line.empty()) return;  // blank lines before a request are tolerated
    head_.request_line = line;
    have_request_line_ = true;
    if (!parse_request_line(head_)) head_.status = RequestHead::Status::malformed;
  } else if (line.empty()) {
    head_.status = RequestHead::Status::complete;
  } else {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;  // not a field: ignored
    head_.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                               std::string(trim_blanks(line.substr(colon + 1))));
  }
}

RequestHead::Status RequestHeadParser::feed(std::string_view bytes) {
  if (head_.status != RequestHead::Status::incomplete) return head_.status;
  buf_.append(bytes.substr(0, room()));
  while (head_.status == RequestHead::Status::incomplete) {
    const std::size_t nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + scan_, nl - scan_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan_ = nl + 1;
    take_line(line);
  }
  if (head_.status == RequestHead::Status::incomplete && room() == 0) {
    head_.status = RequestHead::Status::too_large;
    head_.error_message = have_request_line_ ? "Request header too large" : "Request line too long";
  }
  return head_.status;
}

RequestHead::Status RequestHeadParser::at_eof() {
  if (head_.status == RequestHead::Status::incomplete && have_request_line_) {
    head_.status = RequestHead::Status::complete;
  }
  return head_.status;
}

HttpConnection::~HttpConnection() { ::close(fd_); }

}  // namespace detail

// ---------------------------------------------------------------------------
// The serving loop

namespace {

using detail::HttpConnection;
using detail::RequestHead;
using Phase = HttpConnection::Phase;

// Reads or discards at most this many chunks per wake-up, so that one client
// that sends without pause cannot keep the thread from the others.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kChunk = 4096;
// How long accepting rests after the process ran out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections taken from the backlog per wake-up.
constexpr int kAcceptsPerWake = 64;

int millis_until(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// One run of HealthServer::serve_forever: the open connections and what to
// do when each becomes ready or reaches its deadline. Every socket is
// non-blocking; the only wait is the poll() in run().
class ServeLoop {
 public:
  ServeLoop(int listen_fd, int stop_fd, const HealthHandlerFactory& factory,
            const HealthServerOptions& options)
      : listen_fd_(listen_fd), stop_fd_(stop_fd), factory_(factory), options_(options) {}

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      Clock::time_point now = Clock::now();
      expire(now);
      const bool accepting = now >= accept_paused_until_ && has_slot_or_evictable();
      fds.clear();
      fds.push_back({stop_fd_, POLLIN, 0});
      fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});  // a negative fd is skipped
      for (const auto& c : conns_) {
        fds.push_back({c->fd(), static_cast<short>(c->phase == Phase::writing ? POLLOUT : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), poll_timeout(now, accepting)) < 0) {
        if (errno == EINTR) continue;
        // Rest (still heeding shutdown) rather than spin on a failing wait.
        logging::logger().error("Health server cannot wait for connections: %s", os_error_text(errno));
        pollfd stop{stop_fd_, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(kAcceptPause.count()));
        continue;
      }
      if (fds[0].revents != 0) return;
      // Connections first: those accepted below have no poll result yet.
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (fds[i + 2].revents != 0) serve(*conns_[i]);
      }
      drop_closed();
      if (fds[1].revents != 0) accept_burst();
    }
  }

 private:
  void serve(HttpConnection& c) {
    try {
      switch (c.phase) {
        case Phase::reading: read_head(c); break;
        case Phase::writing: flush(c); break;
        case Phase::lingering: discard(c); break;
      }
    } catch (...) {
      logging::logger().exception("Error while serving a health probe request");
      c.closed = true;
    }
  }

  // A connection that reached the deadline of its phase: silent or too slow
  // to send its request (dropped without a reply), too slow to take its
  // reply, or done lingering.
  void expire(Clock::time_point now) {
    for (auto& c : conns_) {
      if (c->closed || now < c->deadline) continue;
      if (c->phase == Phase::writing && c->handler) {
        c->handler->log_message("Reply not delivered: %s", os_error_text(ETIMEDOUT));
      }
      c->closed = true;
    }
    drop_closed();
  }

  int poll_timeout(Clock::time_point now, bool accepting) const {
    std::optional<Clock::time_point> next;
    for (const auto& c : conns_) {
      if (!next || c->deadline < *next) next = c->deadline;
    }
    if (!accepting && accept_paused_until_ > now && (!next || accept_paused_until_ < *next)) {
      next = accept_paused_until_;
    }
    return next ? millis_until(*next, now) : -1;
  }

  void drop_closed() {
    std::erase_if(conns_, [](const std::unique_ptr<HttpConnection>& c) { return c->closed; });
  }

  bool has_slot_or_evictable() const {
    return conns_.size() < options_.max_connections || oldest_reader() != nullptr;
  }

  // The connection that has waited longest for its request (the earliest
  // deadline among those still reading), or null.
  HttpConnection* oldest_reader() const {
    HttpConnection* oldest = nullptr;
    for (const auto& c : conns_) {
      if (c->phase == Phase::reading && (oldest == nullptr || c->deadline < oldest->deadline)) {
        oldest = c.get();
      }
    }
    return oldest;
  }

  // At the connection limit a new connection takes the place of the oldest
  // reader; while every connection is past its request, new ones wait in the
  // backlog.
  void accept_burst() {
    for (int n = 0; n < kAcceptsPerWake; ++n) {
      HttpConnection* evict = nullptr;
      if (conns_.size() >= options_.max_connections) {
        evict = oldest_reader();
        if (evict == nullptr) return;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        logging::logger().error("Health server cannot accept a connection: %s", os_error_text(err));
        accept_paused_until_ = Clock::now() + kAcceptPause;
        return;
      }
      if (evict != nullptr) {
        evict->closed = true;
        drop_closed();
      }
      try {
        conns_.push_back(std::make_unique<HttpConnection>(fd, options_.max_request_head,
                                                          Clock::now() + options_.request_timeout));
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
  }

  void read_head(HttpConnection& c) {
    char chunk[kChunk];
    for (int n = 0; n < kReadsPerWake; ++n) {
      const ssize_t r = ::recv(c.fd(), chunk, std::min(sizeof chunk, c.parser.room()), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.closed = true;
        return;
      }
      const RequestHead::Status status =
          r == 0 ? c.parser.at_eof() : c.parser.feed(std::string_view(chunk, static_cast<std::size_t>(r)));
      if (status != RequestHead::Status::incomplete) {
        respond(c);
        return;
      }
      if (r == 0) {  // the client left before its request was complete: no reply
        c.closed = true;
        return;
      }
    }
  }

  void respond(HttpConnection& c) {
    RequestHead& head = c.parser.head();
    const RequestHead::Status status = head.status;
    const std::string error_message = head.error_message;
    if (factory_) c.handler = factory_();
    if (!c.handler) c.handler = std::make_unique<HealthProbeRequestHandler>();
    HealthProbeRequestHandler& h = *c.handler;
    detail::HealthHandlerAccess::bind(h, head, &c);
    struct Unbind {
      HealthProbeRequestHandler& h;
      ~Unbind() { detail::HealthHandlerAccess::unbind(h); }
    } unbind{h};

    if (status != RequestHead::Status::complete) {
      detail::HealthHandlerAccess::send_error(h, 400, error_message);
    } else if (h.request_method() != "GET") {
      detail::HealthHandlerAccess::send_error(
          h, 501, "Unsupported method ('" + detail::escape_log_text(h.request_method()) + "')");
    } else {
      h.do_GET();
    }
    if (h.reply_status_code() == 0) {  // a handler that wrote no reply: just close
      c.closed = true;
      return;
    }
    h.log_message("\"%s\" %s %s", detail::escape_log_text(h.request_line()), h.reply_status_code(),
                  c.bytes_written());
    c.phase = Phase::writing;
    c.deadline = Clock::now() + options_.request_timeout;
    flush(c);
  }

  void flush(HttpConnection& c) {
    while (!c.unsent().empty()) {
      const std::string_view rest = c.unsent();
      const ssize_t r = ::send(c.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // wait until the socket takes more
        c.handler->log_message("Reply not delivered: %s", os_error_text(errno));
        c.closed = true;
        return;
      }
      c.mark_sent(static_cast<std::size_t>(r));
    }
    // Stop sending, then discard what the client still sends until it closes
    // (bounded by `linger`), so that unread input does not turn the close into
    // a reset that destroys the reply in flight.
    ::shutdown(c.fd(), SHUT_WR);
    c.phase = Phase::lingering;
    c.deadline = Clock::now() + options_.linger;
    discard(c);
  }

  void discard(HttpConnection& c) {
    char chunk[kChunk];
    for (int n = 0; n < kReadsPerWake; ++n) {
      const ssize_t r = ::recv(c.fd(), chunk, sizeof chunk, 0);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
      return;
    }
  }

  const int listen_fd_;
  const int stop_fd_;
  const HealthHandlerFactory& factory_;
  const HealthServerOptions& options_;
  std::vector<std::unique_ptr<HttpConnection>> conns_;  // in order of acceptance
  Clock::time_point accept_paused_until_{};
};

}  // namespace

// ---------------------------------------------------------------------------
// HealthServer

HealthServer::HealthServer(const std::string& address, int port, HealthHandlerFactory factory,
                           HealthServerOptions options)
    : factory_(std::move(factory)), options_(options) {
  if (port < 0 || port > 65535) throw ValueError("port must be 0-65535, got " + std::to_string(port));
  if (options_.max_connections == 0) throw ValueError("max_connections must be at least 1");
  const sockaddr_in addr = resolve_ipv4(address, port);

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) throw_os_error(errno);
  const int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_os_error(errno);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_os_error(errno);
  // The largest backlog the system allows: a burst of probes waits in it
  // rather than being refused.
  if (::listen(sock.get(), SOMAXCONN) != 0) throw_os_error(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) throw_os_error(errno);

  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) throw_os_error(errno);

  port_ = ntohs(bound.sin_port);
  listen_fd_ = sock.release();
  stop_fd_ = stop.release();
}

HealthServer::~HealthServer() {
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void HealthServer::shutdown() noexcept {
  const uint64_t one = 1;
  // The counter stays non-zero, so every later wait sees the request too.
  [[maybe_unused]] const ssize_t r = ::write(stop_fd_, &one, sizeof one);
}

void HealthServer::serve_forever() {
  ServeLoop(listen_fd_, stop_fd_, factory_, options_).run();
}

}  // namespace quelvora_protocol::utils

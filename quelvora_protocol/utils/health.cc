#include "quelvora_protocol/utils/health.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {

namespace logging = quelvora::utils::logging;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kServerName = "QuelvoraHealth/1.0";

// -1: follow the environment; 0/1: a test's override.
std::atomic<int> g_extra_logs_override{-1};
std::atomic<logging::Logger*> g_debug_target{nullptr};

std::atomic<bool> _server_running{false};

std::string os_error_text(int err) {
  return "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err);
}

[[noreturn]] void throw_os_error(int err) { throw OSError(os_error_text(err)); }

// The argument list as a reader of the error line wants to see it:
// ('GET / HTTP/1.0', 200, 57).
std::string args_text(const HealthProbeRequestHandler::LogArgs& args) {
  using Kind = logging::detail::Arg::Kind;
  std::string out = "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (i > 0) out += ", ";
    switch (a.kind) {
      case Kind::Text: out += "'" + a.s + "'"; break;
      case Kind::Int: out += a.s.empty() ? std::to_string(a.i) : a.s; break;  // bools carry "True"
      case Kind::UInt: out += std::to_string(a.u); break;
      case Kind::Real: out += shortest_real(a.d); break;
    }
  }
  if (args.size() == 1) out += ",";
  out += ")";
  return out;
}

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; names are spelt out here
// so that no locale can change them.
std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm g{};
  gmtime_r(&tt, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7],
                g.tm_mday, kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min,
                g.tm_sec);
  return buf;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

HealthSettings parse_health_settings(const EnvLookup& env) {
  HealthSettings s;
  s.EXTRA_LOGS = parse_flag(env_get(env, "EXTRA_LOGS"), /*default_on=*/false);
  return s;
}

const HealthSettings& health_settings() {
  static const HealthSettings settings = parse_health_settings(process_env());
  return settings;
}

bool EXTRA_LOGS() {
  const int forced = g_extra_logs_override.load(std::memory_order_acquire);
  if (forced >= 0) return forced == 1;
  return health_settings().EXTRA_LOGS;
}

namespace testing_hooks {
void set_extra_logs(std::optional<bool> on) {
  g_extra_logs_override.store(on ? (*on ? 1 : 0) : -1, std::memory_order_release);
}
void set_debug_log_target(logging::Logger* target) {
  g_debug_target.store(target, std::memory_order_release);
}
}  // namespace testing_hooks

// ---------------------------------------------------------------------------
// One accepted connection

namespace detail {

class HttpConnection {
 public:
  enum class Wait { ready, timeout, stopped };

  HttpConnection(int fd, int stop_fd, std::chrono::milliseconds send_timeout)
      : fd_(fd), stop_fd_(stop_fd) {
    // A client that stops reading must not hold the server in send() for good.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  int fd() const noexcept { return fd_.get(); }
  std::size_t bytes_written() const noexcept { return bytes_written_; }

  // Waits until the connection has input (or EOF), the deadline passes, or
  // the server is being shut down.
  Wait wait_readable(Clock::time_point deadline) const {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, millis_until(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Wait::timeout;  // treat a failing poll as a connection to drop
      }
      if (fds[1].revents != 0) return Wait::stopped;
      if (fds[0].revents != 0) return Wait::ready;
      if (Clock::now() >= deadline) return Wait::timeout;
    }
  }

  // Bytes read (0 at EOF), or -1 when nothing is available or the read failed.
  ssize_t read_some(char* buf, std::size_t n) const {
    for (;;) {
      const ssize_t r = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(r));
      bytes_written_ += static_cast<std::size_t>(r);
    }
  }

  // After a reply: stop sending, then discard what the client still sends
  // until it closes (bounded by `linger`), so that the close does not reset
  // the connection while the reply is still in flight.
  void close_after_reply(std::chrono::milliseconds linger) {
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = Clock::now() + linger;
    char buf[4096];
    while (wait_readable(deadline) == Wait::ready) {
      const ssize_t r = read_some(buf, sizeof buf);
      if (r == 0) break;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
  }

 private:
  Fd fd_;
  int stop_fd_;
  std::size_t bytes_written_ = 0;
};

// What the server knows of a request before a handler sees it.
struct RequestHead {
  enum class Status { complete, malformed, too_large, timeout, closed, stopped };
  Status status = Status::closed;
  std::string request_line;
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error_message;  // for malformed / too_large
};

struct HealthHandlerAccess {
  static void bind(HealthProbeRequestHandler& h, RequestHead& head, HttpConnection* conn) {
    h.method_ = std::move(head.method);
    h.target_ = std::move(head.target);
    h.request_version_ = std::move(head.version);
    h.request_line_ = std::move(head.request_line);
    h.headers_ = std::move(head.headers);
    h.close_connection_ = true;
    h.status_code_ = 0;
    h.pending_headers_.clear();
    h.connection_ = conn;
  }
  static void unbind(HealthProbeRequestHandler& h) { h.connection_ = nullptr; }
  static void send_error(HealthProbeRequestHandler& h, int code, const std::string& message) {
    h.send_error(code, message);
  }
};

}  // namespace detail

namespace {

using detail::HttpConnection;
using detail::RequestHead;

bool is_digits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "METHOD target HTTP/d.d", words separated by runs of blanks.
bool parse_request_line(RequestHead& head) {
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
    head.error_message = "Bad request syntax ('" + head.request_line + "')";
    return false;
  }
  const std::string_view version = words[2];
  const std::size_t dot = version.find('.');
  if (version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos ||
      !is_digits(version.substr(5, dot - 5)) || !is_digits(version.substr(dot + 1))) {
    head.error_message = "Bad request version ('" + std::string(version) + "')";
    return false;
  }
  head.method = words[0];
  head.target = words[1];
  head.version = version;
  return true;
}

void add_header_line(RequestHead& head, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // not a field: ignored
  head.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                            std::string(trim_blanks(line.substr(colon + 1))));
}

// Reads the request line and the header block, within the deadline and the
// size bound. A malformed request line is reported as soon as it is complete,
// without waiting for headers that may never come.
RequestHead read_head(HttpConnection& conn, const HealthServerOptions& options,
                      Clock::time_point deadline) {
  RequestHead head;
  std::string buf;
  std::size_t scan = 0;  // start of the first line not yet taken
  bool have_request_line = false;
  char chunk[4096];
  for (;;) {
    for (;;) {
      const std::size_t nl = buf.find('\n', scan);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + scan, nl - scan);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      scan = nl + 1;
      if (!have_request_line) {
        if (line.empty()) continue;  // blank lines before a request are tolerated
        head.request_line = line;
        have_request_line = true;
        if (!parse_request_line(head)) {
          head.status = RequestHead::Status::malformed;
          return head;
        }
      } else if (line.empty()) {
        head.status = RequestHead::Status::complete;
        return head;
      } else {
        add_header_line(head, line);
      }
    }
    if (buf.size() >= options.max_request_head) {
      head.status = RequestHead::Status::too_large;
      head.error_message = have_request_line ? "Request header too large" : "Request line too long";
      return head;
    }
    switch (conn.wait_readable(deadline)) {
      case HttpConnection::Wait::timeout: head.status = RequestHead::Status::timeout; return head;
      case HttpConnection::Wait::stopped: head.status = RequestHead::Status::stopped; return head;
      case HttpConnection::Wait::ready: break;
    }
    const std::size_t room = std::min(sizeof chunk, options.max_request_head - buf.size());
    const ssize_t r = conn.read_some(chunk, room);
    if (r == 0) {
      // EOF: a request whose line arrived counts as complete; anything less
      // is dropped without a reply.
      head.status = have_request_line ? RequestHead::Status::complete : RequestHead::Status::closed;
      return head;
    }
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      head.status = RequestHead::Status::closed;
      return head;
    }
    buf.append(chunk, static_cast<std::size_t>(r));
  }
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

}  // namespace

// ---------------------------------------------------------------------------
// HealthProbeRequestHandler

void HealthProbeRequestHandler::log_message(const char* format, const LogArgs& args) {
  if (!EXTRA_LOGS()) return;
  const std::string_view tmpl = format != nullptr ? std::string_view(format) : "None";
  try {
    logging::Logger* target = g_debug_target.load(std::memory_order_acquire);
    if (target == nullptr) target = &logging::logger();
    if (!target->is_enabled_for(logging::Level::debug)) return;
    // The template is rendered with its arguments exactly as the logger would
    // render them; the finished text is then logged as it stands, so '%' in
    // request text is never read as a directive.
    target->debug(logging::detail::render(tmpl, args));
  } catch (const std::exception& e) {
    logging::logger().exception("Error during debug logging: %s. Format String: %s, Arguments: %s",
                                e, tmpl, args_text(args));
  }
}

void HealthProbeRequestHandler::do_GET() {
  set_close_connection(true);
  int code = 404;
  if (target_ == "/healthz/liveness") {
    code = handle_liveness_probe() ? 200 : 500;
  } else if (target_ == "/healthz/readiness") {
    code = handle_readiness_probe() ? 200 : 500;
  } else if (target_ == "/healthz/startup") {
    code = handle_startup_probe() ? 200 : 500;
  }
  send_response(code);
  end_headers();
}

bool HealthProbeRequestHandler::handle_liveness_probe() {
  return HealthProbeRequestHandler::is_alive.load();
}

bool HealthProbeRequestHandler::handle_readiness_probe() {
  return HealthProbeRequestHandler::is_ready.load();
}

bool HealthProbeRequestHandler::handle_startup_probe() {
  return HealthProbeRequestHandler::is_startup.load();
}

std::optional<std::string> HealthProbeRequestHandler::request_header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

void HealthProbeRequestHandler::send_response(int code) {
  if (connection_ == nullptr) throw RuntimeError("HealthProbeRequestHandler serves no request");
  status_code_ = code;
  pending_headers_ += "HTTP/1.0 " + std::to_string(code) + " ";
  pending_headers_ += http_reason_phrase(code);
  pending_headers_ += "\r\n";
  send_header("Server", kServerName);
  send_header("Date", http_date(std::chrono::system_clock::now()));
}

void HealthProbeRequestHandler::send_header(std::string_view name, std::string_view value) {
  if (name.find_first_of("\r\n:") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    throw ValueError("invalid HTTP header: '" + std::string(name) + "'");
  }
  pending_headers_.append(name).append(": ").append(value).append("\r\n");
}

void HealthProbeRequestHandler::end_headers() {
  if (connection_ == nullptr) throw RuntimeError("HealthProbeRequestHandler serves no request");
  pending_headers_ += "\r\n";
  std::string out = std::move(pending_headers_);
  pending_headers_.clear();
  connection_->write_all(out);
}

void HealthProbeRequestHandler::write_body(std::string_view bytes) {
  if (connection_ == nullptr) throw RuntimeError("HealthProbeRequestHandler serves no request");
  connection_->write_all(bytes);
}

void HealthProbeRequestHandler::send_error(int code, const std::string& message) {
  log_message("code %d, message %s", code, message);
  set_close_connection(true);
  const std::string body = std::to_string(code) + " " + std::string(http_reason_phrase(code)) + "\n";
  send_response(code);
  send_header("Content-Type", "text/plain; charset=utf-8");
  send_header("Connection", "close");
  send_header("Content-Length", std::to_string(body.size()));
  end_headers();
  if (method_ != "HEAD") write_body(body);
}

std::string_view http_reason_phrase(int code) noexcept {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// ---------------------------------------------------------------------------
// HealthServer

HealthServer::HealthServer(const std::string& address, int port, HealthHandlerFactory factory,
                           HealthServerOptions options)
    : factory_(std::move(factory)), options_(options) {
  if (port < 0 || port > 65535) throw ValueError("port must be 0-65535, got " + std::to_string(port));
  const sockaddr_in addr = resolve_ipv4(address, port);

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) throw_os_error(errno);
  const int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_os_error(errno);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_os_error(errno);
  if (::listen(sock.get(), 5) != 0) throw_os_error(errno);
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
  // After a failure to accept (out of descriptors), wait a little before
  // trying again rather than spinning.
  auto pause = [this] {
    pollfd p{stop_fd_, POLLIN, 0};
    ::poll(&p, 1, 100);
  };
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) pause();
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      logging::logger().error("Health server cannot accept a connection: %s", os_error_text(err));
      pause();
      continue;
    }
    try {
      handle_connection(fd);
    } catch (...) {
      logging::logger().exception("Error while serving a health probe request");
    }
  }
}

void HealthServer::handle_connection(int fd) {
  HttpConnection conn(fd, stop_fd_, options_.request_timeout);
  RequestHead head = read_head(conn, options_, Clock::now() + options_.request_timeout);
  using Status = RequestHead::Status;
  if (head.status == Status::timeout || head.status == Status::closed ||
      head.status == Status::stopped) {
    return;  // no request to answer: the connection just closes
  }

  std::unique_ptr<HealthProbeRequestHandler> handler = factory_ ? factory_() : nullptr;
  if (handler == nullptr) handler = std::make_unique<HealthProbeRequestHandler>();
  const Status status = head.status;
  const std::string error_message = head.error_message;
  detail::HealthHandlerAccess::bind(*handler, head, &conn);
  struct Unbind {
    HealthProbeRequestHandler& h;
    ~Unbind() { detail::HealthHandlerAccess::unbind(h); }
  } unbind{*handler};

  bool replied = false;
  try {
    if (status != Status::complete) {
      detail::HealthHandlerAccess::send_error(*handler, 400, error_message);
    } else if (handler->request_method() != "GET") {
      detail::HealthHandlerAccess::send_error(*handler, 501,
                                              "Unsupported method ('" + handler->request_method() + "')");
    } else {
      handler->do_GET();
    }
    replied = handler->reply_status_code() != 0;
    if (replied) {
      handler->log_message("\"%s\" %s %s", handler->request_line(), handler->reply_status_code(),
                           conn.bytes_written());
    }
  } catch (const OSError& e) {
    handler->log_message("Reply not delivered: %s", e.what());
    return;
  }
  if (replied) conn.close_after_reply(options_.linger);
}

// ---------------------------------------------------------------------------
// Entry points

bool is_server_running() { return _server_running.load(std::memory_order_acquire); }

void serve_health(const std::string& address, int port) { serve_health(address, port, {}); }

void serve_health(const std::string& address, int port, HealthHandlerFactory factory,
                  HealthServerOptions options) {
  HealthServer server(address, port, std::move(factory), options);
  logging::logger().debug("Health server running on %s:%d",
                          address.empty() ? std::string("localhost") : address, server.port());
  _server_running.store(true, std::memory_order_release);
  server.serve_forever();  // nothing holds this server to shut it down
}

void start_health_server_thread(int port, const std::string& address) {
  NamedThread thread(std::string(), [address, port] { serve_health(address, port); });
  thread.detach();
}

}  // namespace quelvora_protocol::utils

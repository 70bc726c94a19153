// Health probes of a container orchestrator, answered over HTTP from three
// process-wide flags.
//
// The flags live on HealthProbeRequestHandler as class-level atomics, one set
// per process, shared with every class derived from it (BaseRunner included).
// Address them through the class, HealthProbeRequestHandler::is_ready, never
// through an object. All start false; nothing in this module sets them:
//   is_ready    answers GET "/healthz/readiness"
//   is_alive    answers GET "/healthz/liveness"
//   is_startup  answers GET "/healthz/startup"
// A probe path answers 200 while its flag is true and 500 while it is false;
// every other target (a query string or a trailing slash included) answers
// 404. The target is compared exactly, case included.
//
// The server is a small HTTP/1.0 server of its own over IPv4 TCP (address
// reuse on, the largest listen backlog the system allows, so a burst of
// probes waits instead of being refused). One thread serves every connection:
// it polls them all and reads, answers and writes each as it becomes ready, so
// no client delays another. Each connection closes after one reply and has
// bounds of its own:
//  - request_timeout (5 s by default) from its acceptance to deliver its
//    request line and headers; a client that is silent or too slow for that
//    is disconnected without a reply;
//  - max_request_head bytes (64 KiB) for the request line and headers; a
//    longer head is answered 400;
//  - request_timeout again to take its reply;
//  - after the reply the server stops sending and discards what the client
//    still sends until it closes, for at most `linger` (1 s), so that unread
//    input does not turn the close into a reset that destroys the reply in
//    flight.
// At most max_connections (256) connections are open at once; when a new one
// arrives at that limit, the connection that has waited longest for its
// request is dropped to make room.
// Replies, exactly:
//   "HTTP/1.0 <code> <reason>\r\n"
//   "Server: QuelvoraHealth/1.0\r\n"
//   "Date: <IMF-fixdate, GMT>\r\n"
//   "\r\n"
// with no body for the probe answers (200, 500, 404). The server's own error
// replies add "Content-Type: text/plain; charset=utf-8", "Content-Length" and
// "Connection: close" headers and a one-line body "<code> <reason>\n" (no body
// for a HEAD request):
//   400  a malformed request line (anything but "METHOD target HTTP/d.d"; the
//        short "METHOD target" form without a version is not accepted) or an
//        oversized head;
//   501  any method but GET (HEAD and POST included).
// Every reply is reported through the handler's log_message: an access line
// "\"%s\" %s %s" (request line, status code, reply size in bytes) and, before
// it, for error replies an error line "code %d, message %s". Request text only
// ever travels as an argument of these templates, never as a template, and
// with its non-printable bytes escaped: printable ASCII stays, a backslash is
// doubled, any other byte is written \xHH. A reply that cannot be delivered
// (the client went away, or did not take it in time) is reported through
// log_message too ("Reply not delivered: %s").
//
// EXTRA_LOGS: log_message writes its line at debug level on the shared logger
// only while the environment variable EXTRA_LOGS (read once, at the first use
// of this module's settings), lower-cased, is "true", "1" or "yes"; otherwise
// the server's access and error lines are dropped.
//
// Thread-safety: the flags and is_server_running() may be used from any
// thread. A handler object serves one request on the server's thread; a
// handler that blocks there holds up every connection of its server.
// HealthServer::shutdown() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/env.h"

namespace quelvora_protocol::utils {

// ---------------------------------------------------------------------------
// Module settings

struct HealthSettings {
  bool EXTRA_LOGS = false;
};

// Pure: EXTRA_LOGS from the lookup (default "false"; see parse_flag).
HealthSettings parse_health_settings(const EnvLookup& env);

// The process's settings, computed from the environment at the first call.
const HealthSettings& health_settings();

// The module flag EXTRA_LOGS: health_settings().EXTRA_LOGS unless a test
// overrode it.
bool EXTRA_LOGS();

// ---------------------------------------------------------------------------
// The request handler

namespace detail {
class HttpConnection;
struct HealthHandlerAccess;
}  // namespace detail

class HealthProbeRequestHandler {
 public:
  inline static std::atomic<bool> is_ready{false};
  inline static std::atomic<bool> is_alive{false};
  inline static std::atomic<bool> is_startup{false};

  using LogArgs = std::vector<quelvora::utils::logging::detail::Arg>;

  // A handler bound to no request: what classes that derive from this one for
  // its flags (BaseRunner) construct. The server binds the handlers its
  // factory makes to one request each.
  HealthProbeRequestHandler() = default;
  virtual ~HealthProbeRequestHandler() = default;
  HealthProbeRequestHandler(const HealthProbeRequestHandler&) = delete;
  HealthProbeRequestHandler& operator=(const HealthProbeRequestHandler&) = delete;

  // The server's logging hook: `format` is a printf-style template, `args` its
  // arguments; with no arguments, `format` is written as it stands ("100%
  // done"), as with every other log call. While EXTRA_LOGS is on, one debug
  // record of the shared logger; otherwise nothing. Never throws an ordinary error: a failure to log is
  // itself logged at error level with its traceback. A class that overrides
  // this should add `using HealthProbeRequestHandler::log_message;` to keep
  // the convenience form below visible.
  virtual void log_message(const char* format, const LogArgs& args);

  // Convenience form: converts the arguments as the shared logger does.
  template <class... A>
  void log_message(const char* format, const A&... args) {
    log_message(format, LogArgs{quelvora::utils::logging::detail::to_arg(args)...});
  }

  // Writes the reply to one GET request: 200/500 from the matching probe
  // operation (called through this object, so overrides take effect), 404 for
  // any other target.
  virtual void do_GET();

  // The current value of the class's flag.
  virtual bool handle_liveness_probe();
  virtual bool handle_readiness_probe();
  virtual bool handle_startup_probe();

  // The request this handler serves (empty texts when bound to none).
  const std::string& request_method() const noexcept { return method_; }
  const std::string& request_target() const noexcept { return target_; }
  const std::string& request_version() const noexcept { return request_version_; }
  // The request line without its line break.
  const std::string& request_line() const noexcept { return request_line_; }
  // Header fields in arrival order, names as sent, values trimmed.
  const std::vector<std::pair<std::string, std::string>>& request_headers() const noexcept {
    return headers_;
  }
  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> request_header(std::string_view name) const;

  // The status code of the reply written so far (0 before send_response).
  int reply_status_code() const noexcept { return status_code_; }
  bool close_connection() const noexcept { return close_connection_; }

 protected:
  // Reply writing, as do_GET uses it. send_response starts the reply with the
  // status line and the Server and Date headers; send_header adds a header
  // (a line break in a name or value is a ValueError); end_headers ends the
  // header block and writes it out; write_body writes body bytes after it.
  // The bytes are queued and sent by the server once the handler returns (a
  // failure to deliver them is logged, see above); writing throws
  // RuntimeError on a handler bound to no request.
  void send_response(int code);
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  void write_body(std::string_view bytes);
  // An error reply of the server's own form (see the top of this file), after
  // logging the error line "code %d, message %s" with `message`.
  void send_error(int code, const std::string& message);

  void set_close_connection(bool close) noexcept { close_connection_ = close; }

 private:
  friend struct detail::HealthHandlerAccess;

  std::string method_;
  std::string target_;
  std::string request_version_;
  std::string request_line_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool close_connection_ = true;
  int status_code_ = 0;
  std::string pending_headers_;
  detail::HttpConnection* connection_ = nullptr;  // valid while a request is served
};

// The standard reason phrase of an HTTP status code ("OK", "Not Found", ...),
// or "" for a code without one.
std::string_view http_reason_phrase(int code) noexcept;

// ---------------------------------------------------------------------------
// The server

// Makes the handler for one request; it must not return null.
using HealthHandlerFactory = std::function<std::unique_ptr<HealthProbeRequestHandler>()>;

struct HealthServerOptions {
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds linger{1000};
  std::size_t max_request_head = 64 * 1024;
  std::size_t max_connections = 256;  // at least 1
};

// One bound health server. The constructor binds and listens (an OSError with
// the system's error text when the address cannot be resolved or bound, a
// ValueError for a port outside 0..65535 or max_connections 0);
// serve_forever() then serves on the calling thread until shutdown(). serve_health() below is the usual entry;
// this class exists for hosts and tests that must stop a server.
class HealthServer {
 public:
  // `address` empty means every IPv4 interface; `port` 0 lets the system
  // choose. An empty factory makes plain HealthProbeRequestHandler objects.
  HealthServer(const std::string& address, int port, HealthHandlerFactory factory = {},
               HealthServerOptions options = {});
  // Closes the socket. serve_forever() must have returned.
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // The port the bound socket reports.
  int port() const noexcept { return port_; }

  // Serves every connection on the calling thread until shutdown(). Returns
  // at once if shutdown() was called before. Call from one thread at a time.
  void serve_forever();

  // Makes serve_forever() return soon, closing the connections in progress.
  // Any thread, any number of times.
  void shutdown() noexcept;

 private:

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once shutdown() was called
  int port_ = 0;
  HealthHandlerFactory factory_;
  HealthServerOptions options_;
};

// True once a serve_health() call has bound its socket and logged its start
// line, for the rest of the process.
bool is_server_running();

// Binds a server on (address, port), logs "Health server running on %s:%d"
// at debug level (the address, or "localhost" when empty, and the bound
// port), marks the server running, then serves on the calling thread for
// ever. A bind failure throws before anything is logged.
void serve_health(const std::string& address, int port);
void serve_health(const std::string& address, int port, HealthHandlerFactory factory,
                  HealthServerOptions options = {});

// Runs serve_health(address, port) on a detached background thread with a
// default name ("Thread-N") and returns at once. Note the argument order,
// the reverse of serve_health's. A bind failure ends that thread and is
// written to standard error as its uncaught error; the caller is not told.
void start_health_server_thread(int port = 8080, const std::string& address = "");

namespace testing_hooks {
// Overrides EXTRA_LOGS for the process (nullopt: back to the environment's).
void set_extra_logs(std::optional<bool> on);
// Sends log_message's debug records to `target` instead of the shared logger
// (nullptr: back to the shared logger); its error records still go to the
// shared logger. Lets a test make the debug call fail.
void set_debug_log_target(quelvora::utils::logging::Logger* target);
}  // namespace testing_hooks

}  // namespace quelvora_protocol::utils

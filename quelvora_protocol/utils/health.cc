/*
 * Answers the health probes and provides the entry points that start a server for them.
 * HealthServer's loop binds each handler to a parsed request head through
 * detail::HealthHandlerAccess. It then calls do_GET or send_error, which build the reply with
 * send_response, send_header and end_headers and queue the bytes on the bound connection for the
 * loop to send. The three probe flags are class-level atomics shared by every handler. log_message
 * writes only while EXTRA_LOGS holds (a test override can force it), through a debug target that
 * tests may swap. send_response must come before send_header and end_headers, because it starts
 * pending_headers_ with the status line.
 */
#include "quelvora_protocol/utils/health.h"

#include <cstdio>
#include <ctime>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/health_connection.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {

namespace logging = quelvora::utils::logging;

namespace {

// Sent as the Server header of every reply by send_response.
constexpr std::string_view kServerName = "QuelvoraHealth/1.0";

// -1: follow the environment; 0/1: a test's override.
std::atomic<int> g_extra_logs_override{-1};
// Null means log_message writes to the shared logger.
std::atomic<logging::Logger*> g_debug_target{nullptr};

// Set by serve_health just before serving and never cleared afterwards.
std::atomic<bool> _server_running{false};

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
  // A single argument keeps a trailing comma, as a one-element tuple reads: {"GET /"} gives "('GET
  // /',)".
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
  // UTC fields, never local time. The % 7 and % 12 below keep the table indexes in range.
  gmtime_r(&tt, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7],
                g.tm_mday, kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min,
                g.tm_sec);
  return buf;
}

// Folds only A-Z, so bytes outside ASCII must match exactly; request_header uses this for header
// names.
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

}  // namespace

// ---------------------------------------------------------------------------
// Settings

HealthSettings parse_health_settings(const EnvLookup& env) {
  HealthSettings s;
  s.EXTRA_LOGS = parse_flag(env_get(env, "EXTRA_LOGS"), /*default_on=*/false);
  return s;
}

const HealthSettings& health_settings() {
  // A function-local static: the environment is read once, at the first call, and later changes to
  // it are never seen.
  static const HealthSettings settings = parse_health_settings(process_env());
  return settings;
}

bool EXTRA_LOGS() {
  const int forced = g_extra_logs_override.load(std::memory_order_acquire);
  // -1 means no override; 0 or 1 forces the flag off or on.
  if (forced >= 0) return forced == 1;
  return health_settings().EXTRA_LOGS;
}

namespace testing_hooks {
void set_extra_logs(std::optional<bool> on) {
  // nullopt maps to -1, true to 1, false to 0.
  g_extra_logs_override.store(on ? (*on ? 1 : 0) : -1, std::memory_order_release);
}
void set_debug_log_target(logging::Logger* target) {
  g_debug_target.store(target, std::memory_order_release);
}
}  // namespace testing_hooks

// ---------------------------------------------------------------------------
// HealthProbeRequestHandler

void HealthProbeRequestHandler::log_message(const char* format, const LogArgs& args) {
  if (!EXTRA_LOGS()) return;
  // A null template is logged as the text "None".
  const std::string_view tmpl = format != nullptr ? std::string_view(format) : "None";
  try {
    logging::Logger* target = g_debug_target.load(std::memory_order_acquire);
    if (target == nullptr) target = &logging::logger();
    // Checked before rendering, so a disabled debug level costs no formatting.
    if (!target->is_enabled_for(logging::Level::debug)) return;
    // As with every other log call, a text without arguments is written as it
    // stands ("100% done"). Otherwise the template is rendered with its
    // arguments exactly as the logger would render them, and the finished text
    // is logged as it stands, so '%' in request text is never read as a
    // directive.
    if (args.empty()) {
      target->debug(tmpl);
    } else {
      target->debug(logging::detail::render(tmpl, args));
    }
  } catch (const std::exception& e) {
    // Goes to the shared logger even when a test swapped the debug target, so the failing target
    // is not used twice.
    logging::logger().exception("Error during debug logging: %s. Format String: %s, Arguments: %s",
                                e, tmpl, args_text(args));
  }
}

void HealthProbeRequestHandler::do_GET() {
  // Each reply ends its connection.
  set_close_connection(true);
  int code = 404;
  // Exact comparison: "/healthz/liveness/" or "/healthz/liveness?x=1" falls through to 404.
  if (target_ == "/healthz/liveness") {
    code = handle_liveness_probe() ? 200 : 500;
  } else if (target_ == "/healthz/readiness") {
    code = handle_readiness_probe() ? 200 : 500;
  } else if (target_ == "/healthz/startup") {
    code = handle_startup_probe() ? 200 : 500;
  }
  // Status line and headers only; the probe replies carry no body.
  send_response(code);
  end_headers();
}

bool HealthProbeRequestHandler::handle_liveness_probe() {
  // Reads the class-level atomic, so a value stored through any derived class shows here.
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
    // Returns the first match in arrival order; a second field of the same name is never seen.
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

void HealthProbeRequestHandler::send_response(int code) {
  // connection_ is null on a default-constructed handler and after unbind.
  if (connection_ == nullptr) throw RuntimeError("HealthProbeRequestHandler serves no request");
  status_code_ = code;
  pending_headers_ += "HTTP/1.0 " + std::to_string(code) + " ";
  pending_headers_ += http_reason_phrase(code);
  pending_headers_ += "\r\n";
  send_header("Server", kServerName);
  send_header("Date", http_date(std::chrono::system_clock::now()));
}

void HealthProbeRequestHandler::send_header(std::string_view name, std::string_view value) {
  // A colon in a name or a line break anywhere would split or add header lines; a colon inside a
  // value is allowed.
  if (name.find_first_of("\r\n:") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    throw ValueError("invalid HTTP header: '" + std::string(name) + "'");
  }
  pending_headers_.append(name).append(": ").append(value).append("\r\n");
}

void HealthProbeRequestHandler::end_headers() {
  if (connection_ == nullptr) throw RuntimeError("HealthProbeRequestHandler serves no request");
  pending_headers_ += "\r\n";
  // Clearing after the move makes sure the buffer is empty, since a moved-from string's state is
  // unspecified.
  std::string out = std::move(pending_headers_);
  pending_headers_.clear();
  connection_->write_all(out);
}

void HealthProbeRequestHandler::write_body(std::string_view bytes) {
  if (connection_ == nullptr) throw RuntimeError("HealthProbeRequestHandler serves no request");
  connection_->write_all(bytes);
}

void HealthProbeRequestHandler::send_error(int code, const std::string& message) {
  // The message travels only as an argument, so a '%' in it is never read as a directive.
  log_message("code %d, message %s", code, message);
  set_close_connection(true);
  // For 501 the body is "501 Not Implemented\n", 20 bytes, so Content-Length is 20.
  const std::string body = std::to_string(code) + " " + std::string(http_reason_phrase(code)) + "\n";
  send_response(code);
  send_header("Content-Type", "text/plain; charset=utf-8");
  send_header("Connection", "close");
  send_header("Content-Length", std::to_string(body.size()));
  end_headers();
  // A HEAD request gets the same headers, Content-Length included, but no body.
  if (method_ != "HEAD") write_body(body);
}

namespace detail {

// Moves the strings out of head, so head's fields are left moved-from. The reply state is reset so
// that a reused handler starts clean.
void HealthHandlerAccess::bind(HealthProbeRequestHandler& h, RequestHead& head, HttpConnection* conn) {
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

// Only the connection is dropped; the request fields stay readable through the accessors.
void HealthHandlerAccess::unbind(HealthProbeRequestHandler& h) { h.connection_ = nullptr; }

void HealthHandlerAccess::send_error(HealthProbeRequestHandler& h, int code, const std::string& message) {
  h.send_error(code, message);
}

}  // namespace detail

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
    // An unlisted code yields a status line ending in a bare space, e.g. "HTTP/1.0 299 ".
    default: return "";
  }
}

// ---------------------------------------------------------------------------
// Entry points

bool is_server_running() { return _server_running.load(std::memory_order_acquire); }

// An empty factory makes plain HealthProbeRequestHandler objects.
void serve_health(const std::string& address, int port) { serve_health(address, port, {}); }

void serve_health(const std::string& address, int port, HealthHandlerFactory factory,
                  HealthServerOptions options) {
  HealthServer server(address, port, std::move(factory), options);
  // Logged only after the constructor has bound the socket; a bind failure throws before this
  // line.
  logging::logger().debug("Health server running on %s:%d",
                          address.empty() ? std::string("localhost") : address, server.port());
  // Stored before serving starts, so the flag is already true while serve_forever runs.
  _server_running.store(true, std::memory_order_release);
  server.serve_forever();  // nothing holds this server to shut it down
}

void start_health_server_thread(int port, const std::string& address) {
  // The lambda copies address and port, so the thread never refers to the caller's string.
  NamedThread thread(std::string(), [address, port] { serve_health(address, port); });
  // Detached: nothing joins the thread, and it serves until the process ends.
  thread.detach();
}

}  // namespace quelvora_protocol::utils

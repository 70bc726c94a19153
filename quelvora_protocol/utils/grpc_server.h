// GRPCServer: a gRPC server for hosting processes, with this runtime's fixed
// channel settings and a limit of calls in progress.
//
// A hosting process builds one, registers its services, adds ports, starts it
// and later shuts it down:
//
//   GRPCServer server(/*thread_pool_workers=*/4, {.max_qsize = 2});
//   server.register_service(&my_service);
//   BoundPort port = server.add_port_to_server("0.0.0.0:0");
//   server.start();
//   ... port.value() ...
//   server.shutdown(std::chrono::seconds(5));
//
// Constructing a GRPCServer opens no socket and starts no thread;
// add_port_to_server() makes the port's credentials, which starts gRPC's own
// threads, but binds nothing: ports are bound only when start() builds the
// server.
//
// Channel settings (options(), in this order, applied to the server when it
// starts):
//   1. GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH = max_msg_length (64 MiB by default),
//   2. "grpc.http2.min_ping_interval_without_data_ms" = 60000: clients may ping
//      an idle connection every 60 s without being told "too many pings",
//   3. "grpc.keepalive_permit_without_calls" = 1,
//   4. "grpc.default_compression_algorithm" = compression, only when a
//      compression other than GRPC_COMPRESS_NONE is given (it is also set as
//      the server's default compression algorithm).
//
// The worker pool and the limit of calls in progress. thread_pool_workers is
// the number of workers on which the calls' handlers run: at most that many
// handlers run at once, and further admitted calls wait, first come first
// served, for a worker. max_concurrent_rpcs() = thread_pool_workers +
// max_qsize (no limit when max_qsize is nullopt) bounds the calls admitted at
// once, running or waiting; a call that arrives while that many are in
// progress is answered at once with RESOURCE_EXHAUSTED "too many calls in
// progress" and its handler never runs. A call counts from its arrival until
// its status is on its way to the client (or, for a call that never sends
// one, until its handler returns), so a client that has seen a call end finds
// its slot free; the call's worker is handed on at that moment too.
//
// How that is enforced: gRPC's synchronous server has no limit of calls in
// progress (its thread quota refuses only when no thread can be created, and
// runs every admitted call at once), so the wrapper does not hand gRPC the
// hosting process's services directly. register_service() registers in their
// place a stand-in with the same methods whose handlers first pass an
// admission gate (count the call in or refuse it; then wait for a worker) and
// then run the service's own handler on the same gRPC thread; a server
// interceptor counts the call out when its status is about to be sent.
// Requests are decoded only once a call is admitted, so a refused call costs
// no decoding. Calls waiting for a worker each hold one of gRPC's threads.
//
// TLS: add_port_to_server(addr, /*enable_tls=*/true) reads the private key from
// the file named by the environment variable TLS_KEY_PATH, then the
// certificate chain from the file named by TLS_CERT_PATH (both variables are
// read at every call, TLS or not), and serves TLS with that one pair, without
// asking clients for certificates. A key or certificate file that is not
// named, missing or unreadable throws FileNotFoundError naming the path before
// anything is logged or added; the key is read first, so a bad key file is
// reported even when the certificate file is bad too. The call logs "Adding
// secure port %s" / "Adding insecure port %s" with the address at info level
// just before it adds the port. Errors are never caught here; whatever gRPC
// rejects (credentials it cannot use, an address it cannot bind) surfaces
// when start() builds the server.
//
// The bound port: gRPC picks the port (for "host:0") only when the server is
// built, so add_port_to_server() returns a BoundPort handle whose value() is
// the bound port once start() has returned.
//
// Thread-safety: construct, register, add ports and start() on one thread (or
// with external synchronisation). Once start() has returned, shutdown(),
// wait() and server() may be called from any thread, shutdown() concurrently
// with a thread blocked in wait(). add_port_to_server() reads the environment:
// the process must not change it concurrently (setenv races getenv).
//
// Lifetime: registered services must outlive the GRPCServer. Destroying a
// started GRPCServer shuts it down at once: calls in progress are cancelled,
// and the destructor waits for their handlers to return.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <grpc/compression.h>

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace quelvora_protocol::utils {

struct GRPCServerOptions {
  // The largest message, in bytes, that the server accepts (-1: no limit).
  int max_msg_length = 67108864;
  // How many admitted calls may wait beyond those the workers already serve;
  // nullopt for no limit. Must not be negative.
  std::optional<int> max_qsize = 10;
  // The server's default compression algorithm; nullopt or GRPC_COMPRESS_NONE
  // for none.
  std::optional<grpc_compression_algorithm> compression = std::nullopt;
};

// A channel setting as a name and an integer or text value.
using ChannelOption = std::pair<std::string, std::variant<int, std::string>>;

// The port gRPC bound for one add_port_to_server() call. Copies share the
// same value. value() may be called from any thread.
class BoundPort {
 public:
  // The bound port number. Throws RuntimeError before the server has started.
  int value() const;

 private:
  friend class GRPCServer;
  struct State;
  explicit BoundPort(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class GRPCServer {
 public:
  // thread_pool_workers: the number of workers on which handlers run (at
  // least 1). Throws ValueError for fewer than one worker or a negative
  // max_qsize.
  explicit GRPCServer(int thread_pool_workers, GRPCServerOptions options = {});
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // The channel settings, in the order described above.
  const std::vector<ChannelOption>& options() const noexcept { return options_; }
  // Workers + max_qsize, or nullopt (no limit) when max_qsize is nullopt.
  std::optional<int> max_concurrent_rpcs() const noexcept { return max_concurrent_rpcs_; }
  int thread_pool_workers() const noexcept { return workers_; }

  // Serves the service's methods through the admission gate. The service must
  // have only synchronous methods (ValueError otherwise) and outlive this
  // object. Before start() only (RuntimeError otherwise).
  void register_service(grpc::Service* service);

  // Adds a plain or a TLS listening port for addr ("host:port", port 0 for a
  // free one); see TLS above. Before start() only (RuntimeError otherwise).
  BoundPort add_port_to_server(const std::string& addr, bool enable_tls = false);

  // Builds and starts the server. Throws RuntimeError when called a second
  // time (even after a failed start), or when gRPC cannot build it (no service registered, a port it cannot bind,
  // credentials it rejects; gRPC logs the reason).
  void start();

  // Stops accepting calls and waits for the calls in progress to end; with a
  // grace period, calls still in progress when it runs out are cancelled (the
  // wait then lasts until their handlers return). Does nothing before start().
  void shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  // Blocks until the server has shut down. Throws RuntimeError before start().
  void wait();

  // The running gRPC server, or nullptr before start().
  grpc::Server* server() const noexcept;

 private:
  struct Impl;

  int workers_;
  std::vector<ChannelOption> options_;
  std::optional<int> max_concurrent_rpcs_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelvora_protocol::utils

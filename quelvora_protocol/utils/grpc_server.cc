#include "quelvora_protocol/utils/grpc_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <grpc/byte_buffer.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/server_interceptor.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {

struct BoundPort::State {
  int port = 0;                     // written by gRPC while the server is built
  std::atomic<bool> ready{false};  // set once the server has started
};

int BoundPort::value() const {
  if (!state_->ready.load(std::memory_order_acquire)) {
    throw RuntimeError("the bound port is known only once the server has started");
  }
  return state_->port;
}

namespace {

// ---------------------------------------------------------------- admission

// Counts the calls in progress against the limit and hands out the workers,
// strictly in the order the waiting calls asked for one.
class CallGate {
 public:
  CallGate(int workers, std::optional<int> limit) : workers_(workers), limit_(limit) {}

  // Counts a call in, or returns false when the limit is reached.
  bool try_enter() {
    std::lock_guard lock(mu_);
    if (limit_ && in_progress_ >= *limit_) return false;
    ++in_progress_;
    return true;
  }

  void acquire_worker() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return ticket == now_serving_ && running_ < workers_; });
    ++now_serving_;
    ++running_;
    // The next ticket may find a free worker too.
    cv_.notify_all();
  }

  // Gives back the worker (when one was acquired) and counts the call out.
  void leave(bool had_worker) {
    std::lock_guard lock(mu_);
    if (had_worker) --running_;
    --in_progress_;
    cv_.notify_all();
  }

 private:
  const int workers_;
  const std::optional<int> limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_progress_ = 0;             // guarded by mu_
  int running_ = 0;                 // guarded by mu_
  std::uint64_t next_ticket_ = 0;   // guarded by mu_
  std::uint64_t now_serving_ = 0;   // guarded by mu_
};

// Keeps one admitted call counted in, and its worker held, until its status
// is on its way to the client or, at the latest, until its handler returns.
class Admission {
 public:
  Admission(CallGate& gate, const grpc::ServerContextBase* context)
      : gate_(gate), context_(context) {}
  ~Admission() { leave(); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  const grpc::ServerContextBase* context() const { return context_; }

  void acquire_worker() {
    gate_.acquire_worker();
    has_worker_ = true;
  }

  void leave() {
    if (left_) return;
    left_ = true;
    gate_.leave(has_worker_);
  }

 private:
  CallGate& gate_;
  const grpc::ServerContextBase* const context_;
  bool has_worker_ = false;
  bool left_ = false;
};

// The admitted call whose handler runs on this thread, if any. gRPC's
// synchronous server runs a handler and the sending of its status on the
// handler's own thread.
thread_local Admission* t_current_admission = nullptr;

// Counts a call out as its status is about to be sent, so that a client
// which has seen a call end always finds its slot free again.
class ReleaseAtStatus final : public grpc::experimental::Interceptor {
 public:
  explicit ReleaseAtStatus(grpc::experimental::ServerRpcInfo* info) : info_(info) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS) &&
        t_current_admission != nullptr &&
        t_current_admission->context() == info_->server_context()) {
      t_current_admission->leave();
    }
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* const info_;
};

class ReleaseAtStatusFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new ReleaseAtStatus(info);
  }
};

constexpr char kRefusal[] = "too many calls in progress";

// Wraps one synchronous method handler of a registered service.
//
// gRPC's synchronous server calls Deserialize() with the request's bytes (for
// methods whose client sends one message), then RunHandler() on the same
// thread. Deserialize() only passes the bytes through; RunHandler() admits or
// refuses the call and decodes the request with the service's own handler
// once the call has its worker, so a refused call's bytes are simply freed.
class AdmissionHandler final : public grpc::internal::MethodHandler {
 public:
  AdmissionHandler(grpc::internal::MethodHandler* inner, bool has_request,
                   std::shared_ptr<CallGate> gate)
      : inner_(inner), has_request_(has_request), gate_(std::move(gate)), refusal_(kRefusal) {}

  void* Deserialize(grpc_call* /*call*/, grpc_byte_buffer* req, grpc::Status* /*status*/,
                    void** /*handler_data*/) override {
    return req;
  }

  void RunHandler(const HandlerParameter& param) override {
    auto* payload = static_cast<grpc_byte_buffer*>(param.request);
    if (!gate_->try_enter()) {
      if (payload != nullptr) grpc_byte_buffer_destroy(payload);
      refusal_.RunHandler(param);
      return;
    }
    Admission admission(*gate_, param.server_context);
    admission.acquire_worker();
    grpc::Status status = param.status;
    void* request = nullptr;
    if (has_request_) {
      request = inner_->Deserialize(param.call->call(), payload, &status, nullptr);
    }
    struct Current {
      explicit Current(Admission* a) { t_current_admission = a; }
      ~Current() { t_current_admission = nullptr; }
    } current(&admission);
    inner_->RunHandler(HandlerParameter(param.call, param.server_context, request, status,
                                        param.internal_data, param.call_requester));
  }

 private:
  grpc::internal::MethodHandler* const inner_;  // owned by the registered service
  const bool has_request_;
  const std::shared_ptr<CallGate> gate_;
  grpc::internal::ResourceExhaustedHandler refusal_;
};

// grpc::Service keeps its method table private and offers no way to list it.
// The names in an explicit template instantiation are exempt from access
// checks, which is the language's one sanctioned way to reach that table.
using MethodTable = std::vector<std::unique_ptr<grpc::internal::RpcServiceMethod>>;
using MethodTableMember = MethodTable grpc::Service::*;

MethodTableMember method_table_member();

template <MethodTableMember Member>
struct MethodTableAccess {
  friend MethodTableMember method_table_member() { return Member; }
};
template struct MethodTableAccess<&grpc::Service::methods_>;

// Stands in for a registered service: the same method names and kinds, each
// handler behind the admission gate.
class AdmissionService final : public grpc::Service {
 public:
  AdmissionService(grpc::Service& service, const std::shared_ptr<CallGate>& gate) {
    for (const auto& method : service.*method_table_member()) {
      if (method == nullptr) continue;  // served by a generic service, not here
      using grpc::internal::RpcMethod;
      const bool has_request = method->method_type() == RpcMethod::NORMAL_RPC ||
                               method->method_type() == RpcMethod::SERVER_STREAMING;
      AddMethod(new grpc::internal::RpcServiceMethod(
          method->name(), method->method_type(),
          new AdmissionHandler(method->handler(), has_request, gate)));
    }
  }
};

bool has_only_sync_methods(grpc::Service& service) {
  for (const auto& method : service.*method_table_member()) {
    if (method == nullptr) continue;
    if (method->api_type() != grpc::internal::RpcServiceMethod::ApiType::SYNC ||
        method->handler() == nullptr) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- files

// The whole content of a file; every failure (an empty name included) is a
// FileNotFoundError naming the path.
std::string read_file(const std::string& path) {
  auto fail = [&path](int err) -> FileNotFoundError {
    return FileNotFoundError(std::string(std::strerror(err)) + ": '" + path + "'");
  };
  if (path.empty()) throw fail(ENOENT);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw fail(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      throw fail(errno);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- GRPCServer

struct GRPCServer::Impl {
  std::shared_ptr<CallGate> gate;
  std::vector<std::unique_ptr<AdmissionService>> services;  // outlive `server`
  std::vector<std::shared_ptr<BoundPort::State>> ports;
  std::unique_ptr<grpc::ServerBuilder> builder;  // until start()
  std::unique_ptr<grpc::Server> server;          // from start()
};

GRPCServer::GRPCServer(int thread_pool_workers, GRPCServerOptions options)
    : workers_(thread_pool_workers), impl_(std::make_unique<Impl>()) {
  if (thread_pool_workers < 1) {
    throw ValueError("thread_pool_workers must be at least 1, got " +
                     std::to_string(thread_pool_workers));
  }
  if (options.max_qsize && *options.max_qsize < 0) {
    throw ValueError("max_qsize must not be negative, got " + std::to_string(*options.max_qsize));
  }
  options_.emplace_back(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, options.max_msg_length);
  options_.emplace_back("grpc.http2.min_ping_interval_without_data_ms", 60000);
  options_.emplace_back("grpc.keepalive_permit_without_calls", 1);
  if (options.compression && *options.compression != GRPC_COMPRESS_NONE) {
    options_.emplace_back("grpc.default_compression_algorithm",
                          static_cast<int>(*options.compression));
  }
  if (options.max_qsize) max_concurrent_rpcs_ = thread_pool_workers + *options.max_qsize;

  impl_->gate = std::make_shared<CallGate>(workers_, max_concurrent_rpcs_);
  impl_->builder = std::make_unique<grpc::ServerBuilder>();
  for (const ChannelOption& option : options_) {
    if (option.first == GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH) {
      // The builder writes this argument itself from its own setting.
      impl_->builder->SetMaxReceiveMessageSize(std::get<int>(option.second));
    } else {
      std::visit([&](const auto& v) { impl_->builder->AddChannelArgument(option.first, v); },
                 option.second);
    }
  }
  if (options.compression && *options.compression != GRPC_COMPRESS_NONE) {
    impl_->builder->SetDefaultCompressionAlgorithm(*options.compression);
  }
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<ReleaseAtStatusFactory>());
  impl_->builder->experimental().SetInterceptorCreators(std::move(creators));
}

GRPCServer::~GRPCServer() {
  if (impl_->server) {
    // Calls still in progress are cancelled at once: a destructor must not
    // wait on clients. It still waits for the handlers to return.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  }
}

void GRPCServer::register_service(grpc::Service* service) {
  if (!impl_->builder) throw RuntimeError("services can only be registered before the server starts");
  if (!has_only_sync_methods(*service)) {
    throw ValueError("only services with synchronous methods can be registered");
  }
  auto stand_in = std::make_unique<AdmissionService>(*service, impl_->gate);
  impl_->builder->RegisterService(stand_in.get());
  impl_->services.push_back(std::move(stand_in));
}

BoundPort GRPCServer::add_port_to_server(const std::string& addr, bool enable_tls) {
  auto _safe_get_value = [](const char* key) -> std::string {
    const char* value = std::getenv(key);
    return value != nullptr ? value : "";
  };
  const std::string cert_file_name = _safe_get_value("TLS_CERT_PATH");
  const std::string key_file_name = _safe_get_value("TLS_KEY_PATH");

  if (!impl_->builder) throw RuntimeError("ports can only be added before the server starts");
  auto state = std::make_shared<BoundPort::State>();
  auto& log = quelvora::utils::logging::logger();
  if (!enable_tls) {
    log.info("Adding insecure port %s", addr);
    impl_->builder->AddListeningPort(addr, grpc::InsecureServerCredentials(), &state->port);
  } else {
    std::string private_key = read_file(key_file_name);
    std::string certificate_chain = read_file(cert_file_name);
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({std::move(private_key), std::move(certificate_chain)});
    auto credentials = grpc::SslServerCredentials(ssl);
    log.info("Adding secure port %s", addr);
    impl_->builder->AddListeningPort(addr, credentials, &state->port);
  }
  impl_->ports.push_back(state);
  return BoundPort(std::move(state));
}

void GRPCServer::start() {
  if (!impl_->builder) throw RuntimeError("start() may be called only once");
  auto builder = std::move(impl_->builder);
  impl_->server = builder->BuildAndStart();
  if (!impl_->server) {
    throw RuntimeError("the gRPC server could not be built and started (see gRPC's log)");
  }
  for (const auto& port : impl_->ports) port->ready.store(true, std::memory_order_release);
}

void GRPCServer::shutdown(std::optional<std::chrono::milliseconds> grace) {
  if (!impl_->server) return;
  if (grace) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + *grace);
  } else {
    impl_->server->Shutdown();
  }
}

void GRPCServer::wait() {
  if (!impl_->server) throw RuntimeError("the server has not been started");
  impl_->server->Wait();
}

grpc::Server* GRPCServer::server() const noexcept { return impl_->server.get(); }

}  // namespace quelvora_protocol::utils

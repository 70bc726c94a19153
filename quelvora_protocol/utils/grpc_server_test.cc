// GRPCServer against real gRPC clients over loopback.
// qp-test-labels: grpc
#include "quelvora_protocol/utils/grpc_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"

#include "quelvora/api/service.grpc.pb.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/errors.h"

// posix_spawnp below passes this to openssl, so the child runs with the test's own environment,
// including PATH for finding the binary.
extern char** environ;

namespace quelvora_protocol::utils {
namespace {

using quelvora::api::MultiRunnerItemResponse;
using quelvora::api::Platform;
using quelvora::api::PostAnnotationsRequest;
using quelvora::api::PostAnnotationsResponse;
using quelvora::api::PostRunnerItemOutputsRequest;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;

// The bound for every wait in these tests: client deadlines, wait_entered and wait_finished. A
// wedged server makes an assertion fail after a minute instead of hanging the test.
constexpr auto kWait = std::chrono::seconds(60);

// PostAnnotations blocks until release() (or returns at once once released);
// ProcessRunnerItems answers each request with one response.
class TestPlatform : public Platform::Service {
 public:
  // With released set at construction, PostAnnotations returns at once. Tests that only need calls
  // to succeed use this.
  explicit TestPlatform(bool released = false) : released_(released) {}

  // Entry and running counts change under mu_ before the handler blocks. max_running_ therefore
  // records the peak number of handlers inside at once: with 2 workers and 3 admitted calls it
  // must read 2, not 3.
  grpc::Status PostAnnotations(grpc::ServerContext*, const PostAnnotationsRequest*,
                               PostAnnotationsResponse*) override {
    std::unique_lock lock(mu_);
    ++entered_;
    ++running_;
    max_running_ = std::max(max_running_, running_);
    // One condition variable serves both wait_entered (woken here) and release(), so notify_all
    // wakes both kinds of waiter.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    --running_;
    return grpc::Status::OK;
  }

  // Echoes each request's runner_item_id in one response. Read returns false once the client calls
  // WritesDone, which ends the loop with OK.
  grpc::Status ProcessRunnerItems(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<MultiRunnerItemResponse, PostRunnerItemOutputsRequest>* stream)
      override {
    PostRunnerItemOutputsRequest request;
    while (stream->Read(&request)) {
      MultiRunnerItemResponse response;
      response.add_runner_items()->set_id(request.runner_item_id());
      stream->Write(response);
    }
    return grpc::Status::OK;
  }

  // Returns false when fewer than n handlers have entered within kWait, so callers can ASSERT on
  // it.
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  // Blocks calls again and forgets the counts (once no call is in progress).
  void reset() {
    std::lock_guard lock(mu_);
    released_ = false;
    // Zeroing max_running_ makes the next round measure only its own concurrency.
    entered_ = running_ = max_running_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_;
  int entered_ = 0;
  int running_ = 0;
  int max_running_ = 0;
};

std::unique_ptr<Platform::Stub> stub_for(const std::string& target,
                                         std::shared_ptr<grpc::ChannelCredentials> creds =
                                             grpc::InsecureChannelCredentials()) {
  return Platform::NewStub(grpc::CreateChannel(target, std::move(creds)));
}

// A fresh ClientContext per call, since a gRPC ClientContext is not reused. With the deadline, a
// call the server never answers ends with DEADLINE_EXCEEDED.
grpc::Status post(Platform::Stub& stub, const PostAnnotationsRequest& request = {}) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  PostAnnotationsResponse response;
  return stub.PostAnnotations(&context, request, &response);
}

// PostAnnotations calls made on their own threads; records how each ended.
class CallBatch {
 public:
  explicit CallBatch(Platform::Stub& stub) : stub_(stub) {}
  // Joining here keeps no thread running that still refers to this batch's mutex and vectors.
  ~CallBatch() { join(); }

  void start(int n) {
    for (int i = 0; i < n; ++i) {
      // Each thread records its status code, and its message only on failure. In the limit test,
      // messages() therefore holds just the refusal texts.
      threads_.emplace_back([this] {
        grpc::Status status = post(stub_);
        std::lock_guard lock(mu_);
        codes_.push_back(status.error_code());
        if (!status.ok()) messages_.push_back(status.error_message());
        cv_.notify_all();
      });
    }
  }
  // Counts calls that ended with any code, so it can wait for refusals while admitted calls are
  // still blocked.
  bool wait_finished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return codes_.size() >= n; });
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  int count(grpc::StatusCode code) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(codes_.begin(), codes_.end(), code));
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  Platform::Stub& stub_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<grpc::StatusCode> codes_;
  std::vector<std::string> messages_;
};

// A started server on 127.0.0.1 with one TestPlatform and a client stub.
struct Harness {
  // The port is readable only after start(), so the stub is built last.
  explicit Harness(int workers, GRPCServerOptions options = {}, bool released = false)
      : service(released), server(workers, options) {
    server.register_service(&service);
    BoundPort port = server.add_port_to_server("127.0.0.1:0");
    server.start();
    stub = stub_for("127.0.0.1:" + std::to_string(port.value()));
  }
  // Blocked handlers must return before the server can be destroyed.
  ~Harness() { service.release(); }

  // Members are destroyed in reverse order, so the server goes before the service it serves, as
  // registered services must outlive the GRPCServer.
  TestPlatform service;
  GRPCServer server;
  std::unique_ptr<Platform::Stub> stub;
};

using quelvora::testing::ScopedEnv;

// ---------------------------------------------------------------- settings

TEST(GRPCServerSettings, ChannelOptionsInOrderWithCompressionOnlyWhenReal) {
  struct Case {
    const char* name;
    GRPCServerOptions options;
    std::vector<ChannelOption> expected_tail;
  };
  // The three settings every server carries, in this order. Only a real compression algorithm adds
  // a fourth.
  const std::vector<ChannelOption> head = {
      {"grpc.max_receive_message_length", 67108864},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  // GRPC_COMPRESS_NONE must give the same options as no compression at all.
  const Case cases[] = {
      {"no compression", {}, {}},
      {"GRPC_COMPRESS_NONE", {.compression = GRPC_COMPRESS_NONE}, {}},
      {"gzip", {.compression = GRPC_COMPRESS_GZIP},
       {{"grpc.default_compression_algorithm", static_cast<int>(GRPC_COMPRESS_GZIP)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChannelOption> expected = head;
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    // Constructing a GRPCServer opens nothing, so building temporaries just to read options() is
    // cheap.
    EXPECT_EQ(GRPCServer(4, c.options).options(), expected);
  }
  // The first key is gRPC's own, and carries the given limit.
  GRPCServer small(1, {.max_msg_length = 1024});
  // This ties the literal key in head to gRPC's own macro for it.
  EXPECT_EQ(small.options().front(), (ChannelOption{GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 1024}));
}

TEST(GRPCServerSettings, LimitIsWorkersPlusQueue) {
  // With the default max_qsize of 10, 4 workers give 4 + 10 = 14.
  EXPECT_EQ(GRPCServer(4).max_concurrent_rpcs(), 14);
  EXPECT_EQ(GRPCServer(4, {.max_qsize = 0}).max_concurrent_rpcs(), 4);
  EXPECT_EQ(GRPCServer(4, {.max_qsize = std::nullopt}).max_concurrent_rpcs(), std::nullopt);
  EXPECT_THROW(GRPCServer(0), ValueError);
  EXPECT_THROW(GRPCServer(2, {.max_qsize = -1}), ValueError);
}

// ---------------------------------------------------------------- limit

struct LimitCase {
  const char* name;
  int workers;
  std::optional<int> max_qsize;
  // refused is how many of the extra calls must get RESOURCE_EXHAUSTED.
  int extra_calls;  // started once every worker is busy
  int refused;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class GRPCServerLimit : public ::testing::TestWithParam<LimitCase> {};

// Every worker is held by a blocked call; then more calls arrive. Those beyond
// workers + max_qsize are refused at once, the others wait for a worker, and
// no more handlers than workers ever run together.
TEST_P(GRPCServerLimit, RefusesBeyondLimitAndQueuesTheRest) {
  const LimitCase& c = GetParam();
  Harness h(c.workers, {.max_qsize = c.max_qsize});

  // Two rounds show that slots and workers freed by the first round's calls are usable again in
  // the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TestPlatform& service = h.service;
    CallBatch busy(*h.stub), extra(*h.stub);
    busy.start(c.workers);
    // Waiting until every worker holds a blocked call means each extra call meets a full pool. Its
    // fate then depends only on the queue limit.
    ASSERT_TRUE(service.wait_entered(c.workers));
    extra.start(c.extra_calls);
    // Admitted calls cannot end while every worker is held, so the first ends
    // to arrive are the refusals.
    ASSERT_TRUE(extra.wait_finished(c.refused));
    EXPECT_EQ(extra.count(grpc::StatusCode::RESOURCE_EXHAUSTED), c.refused);
    for (const std::string& m : extra.messages()) EXPECT_EQ(m, "too many calls in progress");

    service.release();
    busy.join();
    extra.join();
    // Once released, every admitted call finishes OK. Only the refused ones fail.
    EXPECT_EQ(busy.count(grpc::StatusCode::OK), c.workers);
    EXPECT_EQ(extra.count(grpc::StatusCode::OK), c.extra_calls - c.refused);
    EXPECT_EQ(service.max_running(), c.workers);
    // The second round finds every slot free again as soon as the first
    // round's calls have ended.
    service.reset();
  }
}

// NoQueue: limit 2 + 0 = 2, so the one extra call is refused. Queue: limit 1 + 2 = 3, so of 1 busy
// plus 3 extra, one is refused and two wait for the single worker. NoLimit: nothing is refused,
// and max_running stays 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GRPCServerLimit,
    ::testing::Values(LimitCase{"NoQueue", 2, 0, 1, 1}, LimitCase{"Queue", 1, 2, 3, 1},
                      LimitCase{"NoLimit", 1, std::nullopt, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ports

TEST(GRPCServerPorts, InsecurePortOnPortZeroServesUnaryAndStreamingCalls) {
  // With TLS off, the TLS variables are read but never used.
  ScopedEnv key("TLS_KEY_PATH", "/nonexistent/key.pem");
  // The key variable names a path that does not exist and the certificate variable is left without
  // a value. A plain port must still be added without complaint.
  ScopedEnv cert("TLS_CERT_PATH", std::nullopt);
  CaptureSink sink;
  TestPlatform service(/*released=*/true);
  GRPCServer server(2);
  server.register_service(&service);
  BoundPort port = server.add_port_to_server("127.0.0.1:0");
  // The log shows the address as given, port 0, since gRPC binds only at start().
  EXPECT_TRUE(sink.contains("Adding insecure port 127.0.0.1:0", Level::info));
  // Before start() the bound port is unknown, so value() throws.
  EXPECT_THROW(port.value(), RuntimeError);
  server.start();
  ASSERT_GT(port.value(), 0);

  auto stub = stub_for("127.0.0.1:" + std::to_string(port.value()));
  EXPECT_TRUE(post(*stub).ok());

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  auto stream = stub->ProcessRunnerItems(&context);
  PostRunnerItemOutputsRequest request;
  request.set_runner_item_id("item-1");
  ASSERT_TRUE(stream->Write(request));
  MultiRunnerItemResponse response;
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.runner_items(0).id(), "item-1");
  // WritesDone ends the server's Read loop, so its handler returns OK and Finish reports it.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(GRPCServerPorts, MaxMessageLengthBoundsRequests) {
  struct Case {
    int max_msg_length;
    size_t request_bytes;
    grpc::StatusCode expected;
  };
  // gRPC alone would refuse anything above 4 MiB.
  for (const Case& c : {Case{67108864, 5u << 20, grpc::StatusCode::OK},
                        Case{1 << 20, 2u << 20, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(c.max_msg_length);
    Harness h(1, {.max_msg_length = c.max_msg_length}, /*released=*/true);
    PostAnnotationsRequest request;
    // The request is padded to request_bytes through one string field.
    request.mutable_user_app_id()->set_user_id(std::string(c.request_bytes, 'x'));
    EXPECT_EQ(post(*h.stub, request).error_code(), c.expected);
  }
}

// ---------------------------------------------------------------- TLS

// A temporary directory holding a self-signed certificate for "localhost".
class TlsFiles {
 public:
  TlsFiles() {
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "grpc_server_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Runs openssl in dir_ to write an unencrypted EC key, key.pem, and a certificate, cert.pem,
    // carrying the name localhost. A failure throws from the constructor.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost"});
  }
  ~TlsFiles() { std::filesystem::remove_all(dir_); }

  std::string key() const { return (dir_ / "key.pem").string(); }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  // A path inside dir_ that does not exist. With an empty name it yields the directory itself.
  std::string missing(const char* name) const { return (dir_ / name).string(); }

 private:
  void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // openssl's standard streams go to /dev/null so its output stays out of the test log. The
    // chdir makes its relative output paths land in dir_.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid;
    const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start openssl");
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit or death by signal throws, failing any test that builds TlsFiles.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl failed");
  }

  std::filesystem::path dir_;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GRPCServerTls, SecurePortServesTlsClients) {
  TlsFiles files;
  ScopedEnv key("TLS_KEY_PATH", files.key());
  ScopedEnv cert("TLS_CERT_PATH", files.cert());
  CaptureSink sink;
  TestPlatform service(/*released=*/true);
  GRPCServer server(1);
  server.register_service(&service);
  BoundPort port = server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
  EXPECT_TRUE(sink.contains("Adding secure port 127.0.0.1:0", Level::info));
  server.start();

  // The client checks the server's certificate against the name
  // "localhost". It connects to 127.0.0.1 and names the host through the
  // override: resolving "localhost" goes through c-ares, which leaks a few
  // bytes per lookup and would fail the leak check.
  grpc::SslCredentialsOptions ssl;
  // The certificate is self-signed, so the client trusts it as its own root.
  ssl.pem_root_certs = read_whole(files.cert());
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto tls_stub = Platform::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port.value()), grpc::SslCredentials(ssl), args));
  EXPECT_TRUE(post(*tls_stub).ok());
  // Checked against another name, the same certificate is refused.
  grpc::ChannelArguments other_name;
  other_name.SetSslTargetNameOverride("other.example");
  auto wrong_name_stub = Platform::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port.value()), grpc::SslCredentials(ssl), other_name));
  // A name check that fails breaks the handshake, which the client sees as UNAVAILABLE.
  EXPECT_EQ(post(*wrong_name_stub).error_code(), grpc::StatusCode::UNAVAILABLE);

  // A plain-text client cannot talk to it.
  auto plain_stub = stub_for("127.0.0.1:" + std::to_string(port.value()));
  EXPECT_EQ(post(*plain_stub).error_code(), grpc::StatusCode::UNAVAILABLE);
}

// The key is read before the certificate; any file that cannot be read stops
// the call before anything is logged.
TEST(GRPCServerTls, UnreadableKeyOrCertificateFailsBeforeLogging) {
  TlsFiles files;
  struct Case {
    const char* name;
    std::optional<std::string> key, cert;
    std::string named;  // the path the error names
  };
  // When both files are missing, the key is named because it is read first. An unset or empty
  // variable names the empty path ''. A directory path is unreadable as a key. The certificate
  // cases use a good key, so reading reaches the certificate.
  const Case cases[] = {
      {"key and cert missing", files.missing("no-key.pem"), files.missing("no-cert.pem"),
       "'" + files.missing("no-key.pem") + "'"},
      {"key unset", std::nullopt, files.cert(), "''"},
      {"key empty", "", files.cert(), "''"},
      {"key is a directory", files.missing(""), files.cert(), "'" + files.missing("") + "'"},
      {"cert missing", files.key(), files.missing("no-cert.pem"),
       "'" + files.missing("no-cert.pem") + "'"},
      {"cert unset", files.key(), std::nullopt, "''"},
  };
  // One server serves every case, since each failing call throws before anything is added.
  GRPCServer server(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv key("TLS_KEY_PATH", c.key);
    ScopedEnv cert("TLS_CERT_PATH", c.cert);
    CaptureSink sink;
    try {
      server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
      ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    // No log record at all shows the failure came before the "Adding secure port" line.
    EXPECT_TRUE(sink.records().empty());
  }
}

// ---------------------------------------------------------------- misuse

TEST(GRPCServerLifecycle, MisuseIsReported) {
  Platform::CallbackService callback_service;
  TestPlatform service(/*released=*/true);
  GRPCServer server(1);
  // CallbackService's methods are not synchronous, so registering it is refused.
  EXPECT_THROW(server.register_service(&callback_service), ValueError);
  EXPECT_THROW(server.wait(), RuntimeError);
  // shutdown() before start() does nothing.
  server.shutdown();  // nothing to stop yet
  EXPECT_EQ(server.server(), nullptr);

  server.register_service(&service);
  server.add_port_to_server("127.0.0.1:0");
  server.start();
  EXPECT_NE(server.server(), nullptr);
  EXPECT_THROW(server.start(), RuntimeError);
  EXPECT_THROW(server.register_service(&service), RuntimeError);
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:0"), RuntimeError);

  // wait() blocks on another thread until shutdown() with zero grace stops the server. join
  // returning proves wait() came back.
  std::thread waiter([&] { server.wait(); });
  server.shutdown(std::chrono::milliseconds(0));
  waiter.join();

  GRPCServer unbuildable(1);
  unbuildable.register_service(&service);
  // A bad address is accepted here. gRPC rejects it only when start() builds the server.
  unbuildable.add_port_to_server("not an address");
  EXPECT_THROW(unbuildable.start(), RuntimeError);
}

}  // namespace
}  // namespace quelvora_protocol::utils

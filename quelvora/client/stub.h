// The platform's service stub as the runtime uses it.
//
// A Stub opens ProcessRunnerItems calls and makes the unary calls. The real
// one talks gRPC over a channel (make_grpc_stub); tests may substitute their
// own implementation to make calls fail in ways a live platform rarely does.
// Failed unary calls throw quelvora::RpcError.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "quelvora/api/service.pb.h"
#include "quelvora/client/stream_call.h"

namespace grpc {
class Channel;
}

namespace quelvora::client {

class Stub {
 public:
  virtual ~Stub() = default;

  // Opens a work or control stream fed from `requests`. Never blocks; a
  // platform that cannot be reached shows as a failed call.
  virtual std::shared_ptr<StreamCall> ProcessRunnerItems(std::shared_ptr<SendQueue> requests,
                                                         CallOptions options) = 0;

  virtual api::PostRunnerReplicaTaskMetricsResponse PostRunnerReplicaTaskMetrics(
      const api::PostRunnerReplicaTaskMetricsRequest& request, const Metadata& metadata = {},
      std::optional<std::chrono::duration<double>> timeout = std::nullopt) = 0;

  virtual api::PostAnnotationsResponse PostAnnotations(
      const api::PostAnnotationsRequest& request, const Metadata& metadata = {},
      std::optional<std::chrono::duration<double>> timeout = std::nullopt) = 0;
};

// A stub over a gRPC channel. `default_metadata` (the credentials) is sent
// with every unary call, before the call's own metadata.
std::shared_ptr<Stub> make_grpc_stub(std::shared_ptr<grpc::Channel> channel,
                                     Metadata default_metadata = {});

}  // namespace quelvora::client

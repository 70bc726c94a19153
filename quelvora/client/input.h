// The inputs client of the platform SDK, as auto-annotation tasks use it:
// annotation uploads and, through STUB, the task metrics call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quelvora/api/resources.pb.h"
#include "quelvora/client/base.h"
#include "quelvora/client/stub.h"
#include "quelvora/utils/logging.h"

namespace quelvora::client {

class Inputs {
 public:
  // Throws quelvora::ValueError for a malformed endpoint or a missing
  // token.
  Inputs(std::string user_id, std::string app_id, std::optional<std::string> pat,
         std::string base_url);

  std::string user_id;
  std::string app_id;
  std::optional<std::string> pat;
  std::string base_url;
  // Where this client logs; any logger (a task's prefixing logger included).
  quelvora::utils::logging::Logger* logger;
  // The stub of this client's own channel; unary calls on it carry the
  // credentials.
  std::shared_ptr<Stub> STUB;
  api::UserAppId user_app_id;
  // Deadline of one upload call.
  std::chrono::duration<double> upload_timeout{60.0};
  // Deadline of one task metrics call (PostRunnerReplicaTaskMetrics on STUB):
  // a platform that does not answer must not hold up the next period's report.
  std::chrono::duration<double> metrics_timeout{10.0};

  // Uploads the batch in one call and returns the annotations the platform
  // did not accept (an empty list when all went in). A failed call throws
  // quelvora::RpcError with the call's status code.
  std::vector<api::Annotation> upload_annotations(const std::vector<api::Annotation>& batch,
                                                  bool show_log = true);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace quelvora::client

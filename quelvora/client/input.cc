/*
 * Sets up the inputs client on its own authenticated channel, and uploads annotation batches,
 * returning those the platform rejected.
 */
#include "quelvora/client/input.h"

#include "quelvora/api/service.pb.h"
#include "quelvora/api/status_code.pb.h"

namespace quelvora::client {

Inputs::Inputs(std::string user_id_, std::string app_id_, std::optional<std::string> pat_,
               std::string base_url_)
    : user_id(std::move(user_id_)),
      app_id(std::move(app_id_)),
      pat(std::move(pat_)),
      base_url(std::move(base_url_)),
      logger(&quelvora::utils::logging::logger()) {
  // Builds the stub and its channel from the endpoint and token; the channel is kept next to the
  // stub.
  AuthHelper auth(base_url, pat, std::nullopt);
  auto [stub, channel] = auth.get_stub_and_channel();
  STUB = std::move(stub);
  channel_ = std::move(channel);
  user_app_id.set_user_id(user_id);
  user_app_id.set_app_id(app_id);
}

std::vector<api::Annotation> Inputs::upload_annotations(const std::vector<api::Annotation>& batch,
                                                        bool show_log) {
  api::PostAnnotationsRequest request;
  *request.mutable_user_app_id() = user_app_id;
  for (const auto& a : batch) *request.add_annotations() = a;
  api::PostAnnotationsResponse response = STUB->PostAnnotations(request, {}, upload_timeout);

  std::vector<api::Annotation> failed;
  // Results match the batch by index: an annotation fails when its entry is missing from a short
  // response or its code is neither success code, so with 3 sent and 2 answered, the third always
  // fails.
  for (size_t i = 0; i < batch.size(); ++i) {
    bool ok = false;
    if (i < static_cast<size_t>(response.annotations_size())) {
      auto code = response.annotations(static_cast<int>(i)).status().code();
      ok = code == api::SUCCESS || code == api::ANNOTATION_SUCCESS;
    }
    if (!ok) failed.push_back(batch[i]);
  }
  if (show_log) {
    if (failed.empty()) {
      logger->info("Uploaded %d annotations", batch.size());
    } else {
      logger->warning("%d of %d annotations failed to upload", failed.size(), batch.size());
    }
  }
  return failed;
}

}  // namespace quelvora::client

// Construction of auto-annotation tasks, and the upload pool's callbacks.
#include "quelvora_protocol/auto_annotation_task.h"

#include <algorithm>
#include <string_view>

#include "quelvora/client/input.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/watchdog.h"

namespace quelvora_protocol {

namespace api = ::quelvora::api;
namespace aat = utils::auto_annotation_task;

std::string extract_task_id_from_runner_item_id(const std::string& item_id) {
  constexpr std::string_view kPrefix = "task-";
  if (!std::string_view(item_id).starts_with(kPrefix)) {
    throw ValueError("item_id for auto annotation task must start with 'task-'.");
  }
  const std::string_view rest = std::string_view(item_id).substr(kPrefix.size());
  const std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    throw ValueError("Invalid format for auto annotation task item id '" + item_id +
                     "'; missing task ID.");
  }
  return std::string(task_id);
}

std::optional<Micros> _get_annotations_batch_max_frame_time(
    const std::vector<api::Annotation>& annotations) {
  std::optional<std::int64_t> latest_ms;
  for (const api::Annotation& a : annotations) {
    for (const api::Frame& f : a.data().frames()) {
      const std::int64_t t = f.frame_info().time();
      if (t >= 0 && (!latest_ms || t > *latest_ms)) latest_ms = t;
    }
  }
  if (!latest_ms) return std::nullopt;
  return std::chrono::duration_cast<Micros>(std::chrono::milliseconds(*latest_ms));
}

AutoAnnotationTask::AutoAnnotationTask(PrivateTag, TaskSettings settings_,
                                       AutoAnnotationTaskOptions options)
    : settings(std::move(settings_)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = steady_monotonic_clock();
  if (!options_.random) options_.random = default_uniform_random();
  if (!options_.start_worker) {
    options_.start_worker = [](std::function<void()> body) {
      return utils::NamedThread("", std::move(body));
    };
  }
}

std::shared_ptr<AutoAnnotationTask> AutoAnnotationTask::create(
    const std::string& item_id, const api::AutoAnnotationRequest& request, BaseRunner& runner,
    const std::string& base_url, AutoAnnotationTaskOptions options) {
  TaskSettings settings = options.settings ? *options.settings : task_settings();
  auto task = std::make_shared<AutoAnnotationTask>(PrivateTag{}, std::move(settings),
                                                   std::move(options));
  try {
    task->construct(item_id, request, runner, base_url);
  } catch (...) {
    // Nobody will ever stop a task that was not handed out: end the upload
    // pool's consumer thread now rather than leave it behind.
    if (task->executor) task->executor->shutdown(/*wait=*/true, /*cancel_futures=*/true);
    throw;
  }
  return task;
}

void AutoAnnotationTask::construct(const std::string& item_id,
                                   const api::AutoAnnotationRequest& request, BaseRunner& runner_,
                                   const std::string& base_url) {
  item_id_ = item_id;
  task_id = extract_task_id_from_runner_item_id(item_id);
  if (task_id != request.task().id()) {
    throw ValueError("Mismatched task ID in auto annotation request. item_id is '" + item_id +
                     "', but request.task.id is '" + request.task().id() + "'.");
  }
  logger = std::make_shared<Logger>(*runner_.logger, task_id);

  const auto& inputs = request.post_model_outputs_request().inputs();
  if (inputs.size() != 1) throw ValueError("Expected exactly one input for auto-annotation task.");
  video_url = inputs.Get(0).data().video().url();
  if (video_url.empty()) throw ValueError("Input video URL is missing.");
  runner = &runner_;
  runner_handle_ = runner_._handle();

  concept_filter = std::make_shared<aat::ConceptFilter>(
      request.task().concepts(),
      options_.schedule_clock ? options_.schedule_clock : aat::system_schedule_clock());
  if (concept_filter->is_empty()) throw ValueError("At least one task concept must be provided");
  concept_filter_refresher = std::make_shared<aat::ConceptFilterRefresher>(
      concept_filter, logger, settings.TIME_OF_DAY_REFRESH_INTERVAL);

  if (request.task().user_id().empty()) {
    throw ValueError("User ID is missing in auto-annotation request.");
  }
  if (request.task().app_id().empty()) {
    throw ValueError("App ID is missing in auto-annotation request.");
  }
  // The only extra named argument a task's client gets is the platform
  // address, a typed parameter here, so it can never clash with user_id,
  // app_id or pat.
  client = std::make_shared<quelvora::client::Inputs>(request.task().user_id(),
                                                      request.task().app_id(),
                                                      request.authorization_value(), base_url);
  client->logger = logger.get();

  if (request.task().input_source().type() != api::TaskInputSource::INPUT) {
    throw NotImplementedError("Input source type " +
                              std::to_string(static_cast<int>(request.task().input_source().type())) +
                              " not supported.");
  }
  input_id = request.task().input_source().id();
  if (input_id.empty()) throw ValueError("Input ID is missing in auto-annotation request.");
  const auto& workers = request.task().worker().workers();
  if (workers.empty()) throw IndexError("list index (0) out of range");
  model_version_id = workers.Get(0).model().model_version().id();
  if (model_version_id.empty()) {
    throw ValueError("Model version ID is missing in auto-annotation request.");
  }
  sample_ms = request.task().sample_ms();

  const std::weak_ptr<AutoAnnotationTask> weak = weak_from_this();
  utils::ThreadPoolExecutorLimitedDeque::Options pool;
  pool.max_workers = 1;
  pool.max_queue_size = settings.ANNOTATIONS_UPLOAD_QUEUE_SIZE;
  pool.block_callback = [weak](const auto&, const auto& args, const auto&) {
    if (auto self = weak.lock()) self->_on_upload_queue_full_block(args);
  };
  pool.drop_callback = [weak](const auto&, const auto& args, const auto&) {
    if (auto self = weak.lock()) self->_on_upload_queue_full_drop(args);
  };
  executor = std::make_shared<utils::ThreadPoolExecutorLimitedDeque>(std::move(pool));

  metrics_collector = std::make_shared<aat::MetricsCollector>(executor);
  metrics_uploader = std::make_shared<aat::MetricsUploader>(
      metrics_collector, client, input_id, task_id, model_version_id,
      std::chrono::duration<double>(settings.METRICS_UPLOAD_INTERVAL), logger);
  frame_drop_chance_controller = nullptr;
  frame_logger = std::make_shared<aat::FrameLogger>(logger, 1.0, metrics_collector);
  watchdog = std::make_shared<utils::Watchdog>(
      std::chrono::duration<double>(settings.FRAME_DELAY_STOP), [weak] {
        if (auto self = weak.lock()) self->_watchdog_timeout();
      });
  // The run builds its batcher on the worker thread, where a refusal could
  // be reported to nobody and the task would never be done: refuse an
  // unusable batch size here, to the runner, instead.
  utils::checked_batch_size(settings.ANNOTATIONS_UPLOAD_BATCH_SIZE);
}

AutoAnnotationTask::~AutoAnnotationTask() = default;

void AutoAnnotationTask::refresh(const std::string&, const api::AutoAnnotationRequest&) {}

namespace {

const std::vector<api::Annotation>* batch_of(const utils::ThreadPoolExecutorLimitedDeque::Args& args) {
  if (args.empty()) return nullptr;
  return std::any_cast<std::vector<api::Annotation>>(&args[0]);
}

}  // namespace

void AutoAnnotationTask::_on_upload_queue_full_block(
    const utils::ThreadPoolExecutorLimitedDeque::Args& args) {
  const auto* batch = batch_of(args);
  if (batch == nullptr) return;
  logger->debug(aat::FrameTime{_get_annotations_batch_max_frame_time(*batch)},
                "waiting to upload batch of %d annotations due to full queue...", batch->size());
}

void AutoAnnotationTask::_on_upload_queue_full_drop(
    const utils::ThreadPoolExecutorLimitedDeque::Args& args) {
  const auto* batch = batch_of(args);
  if (batch == nullptr) return;
  const char* reason = _stop.is_set()           ? "stop signal"
                       : executor->is_shutdown() ? "shutdown"
                                                 : "overload";
  logger->warning(aat::FrameTime{_get_annotations_batch_max_frame_time(*batch)},
                  "dropping batch of %d annotations due to %s", batch->size(), reason);
  metrics_collector->record_batch_dropped(static_cast<std::int64_t>(batch->size()));
}

}  // namespace quelvora_protocol

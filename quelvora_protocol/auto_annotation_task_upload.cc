// Annotations, notices and the upload of auto-annotation tasks: what the run
// puts into its batcher and how batches reach the platform.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "quelvora/client/input.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/watchdog.h"

namespace quelvora_protocol {

namespace api = ::quelvora::api;
namespace aat = utils::auto_annotation_task;

namespace {

// Metadata key that marks an annotation as a notice. upload() treats annotations without it as
// predictions, and _send_notice compares its value to skip a repeated notice.
constexpr const char* kNoticeKey = "runner_notice";

// `value` in decimal with at least `width` characters, zeros inserted after
// the sign.
std::string zero_padded(long long value, std::size_t width) {
  // The magnitude is taken through unsigned negation, so the most negative long long does not
  // overflow. For example, (-5, 3) gives digits "5".
  std::string digits = std::to_string(value < 0 ? -static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value));
  const std::size_t sign = value < 0 ? 1 : 0;
  // The width includes the sign: (-5, 3) inserts one zero and returns "-05", and (7, 2) returns
  // "07".
  if (digits.size() + sign < width) digits.insert(0, width - digits.size() - sign, '0');
  return (value < 0 ? "-" : "") + digits;
}

// min(1.0, value) keeps 1.0 unless the value compares less, and max(0.0, ...)
// keeps 0.0 unless the inner result compares greater: NaN becomes 1.0 and
// -0.0 becomes 0.0.
double clamped(double value) {
  // For example, 1.2 becomes 1.0 and -0.3 becomes 0.0; values inside [0, 1] are returned
  // unchanged.
  const double upper = value < 1.0 ? value : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

}  // namespace

// Hours are unpadded and minutes have two digits. Seconds appear only when seconds or nanos are
// nonzero, and nanos appear as nine digits with trailing zeros cut. For example, 7:05 with
// 500000000 ns gives "7:05:00.5", and 9:30 gives "9:30".
std::string _format_time_of_day(const api::TimeOfDay& tod) {
  std::string text = std::to_string(tod.hours()) + ":" + zero_padded(tod.minutes(), 2);
  if (tod.seconds() != 0 || tod.nanos() != 0) text += ":" + zero_padded(tod.seconds(), 2);
  if (tod.nanos() != 0) {
    std::string nanos = zero_padded(tod.nanos(), 9);
    // nanos is nonzero here, so find_last_not_of always finds a digit and never returns npos.
    nanos.erase(nanos.find_last_not_of('0') + 1);
    text += "." + nanos;
  }
  return text;
}

// ------------------------------------------------------------ annotations

std::vector<api::Annotation> AutoAnnotationTask::_make_annotations(std::optional<Micros> frame_time,
                                                                   api::Data* frame_data,
                                                                   const Metadata& metadata) {
  std::optional<std::int64_t> frame_time_ms;
  // floor, not truncation: 1500 µs gives 1 ms, and -1 µs gives -1 ms.
  if (frame_time) frame_time_ms = std::chrono::floor<std::chrono::milliseconds>(*frame_time).count();

  // Every annotation carries the input id, task id, success status, the metadata and the model
  // version. Data is attached only inside a frame entry, so without a frame time any data passed
  // in is left out.
  const auto make_annotation = [&](const api::Data* data) {
    api::Annotation annotation;
    annotation.set_input_id(input_id);
    annotation.set_task_id(task_id);
    annotation.mutable_status()->set_code(api::ANNOTATION_SUCCESS);
    api::Data* annotation_data = annotation.mutable_data();
    for (const auto& [key, value] : metadata) (*annotation_data->mutable_metadata())[key] = value;
    annotation.mutable_worker()->mutable_model()->mutable_model_version()->set_id(model_version_id);
    if (frame_time_ms) {
      api::Frame* frame = annotation_data->add_frames();
      frame->mutable_frame_info()->set_time(*frame_time_ms);
      if (data != nullptr) *frame->mutable_data() = *data;
    }
    return annotation;
  };

  std::vector<api::Annotation> annotations;
  // With regions, each region becomes its own annotation holding a Data with just that region. A
  // notice (null data) or regionless data gives a single annotation.
  if (frame_data != nullptr && frame_data->regions_size() > 0) {
    // Every box is clamped before the first annotation copies a region.
    for (api::Region& region : *frame_data->mutable_regions()) {
      if (region.region_info().has_bounding_box()) {
        _clamp_bounding_box(frame_time, *region.mutable_region_info()->mutable_bounding_box());
      }
    }
    annotations.reserve(static_cast<std::size_t>(frame_data->regions_size()));
    for (const api::Region& region : frame_data->regions()) {
      api::Data region_data;
      *region_data.add_regions() = region;
      annotations.push_back(make_annotation(&region_data));
    }
    return annotations;
  }
  annotations.push_back(make_annotation(frame_data));
  return annotations;
}

// Each coordinate is clamped to [0, 1], and every changed one is listed, in the order top, left,
// bottom, right, in a single warning carrying the frame time. For example, a top row of -0.1 is
// set to 0 and gives one listed change.
void AutoAnnotationTask::_clamp_bounding_box(std::optional<Micros> frame_time, api::BoundingBox& bbox) {
  std::vector<std::string> warnings;
  const auto clamp = [&warnings](const char* name, double value) {
    const double result = clamped(value);
    if (result != value) {
      warnings.push_back(std::string(name) + " value " + utils::shortest_real(value) + " to " +
                         utils::shortest_real(result));
    }
    // The comparison is done in double before narrowing, so a NaN coordinate is both reported and
    // stored as 1.
    return static_cast<float>(result);
  };
  bbox.set_top_row(clamp("top row", bbox.top_row()));
  bbox.set_left_col(clamp("left column", bbox.left_col()));
  bbox.set_bottom_row(clamp("bottom row", bbox.bottom_row()));
  bbox.set_right_col(clamp("right column", bbox.right_col()));
  if (warnings.empty()) return;
  std::string line = "clamping bounding box ";
  for (std::size_t i = 0; i < warnings.size(); ++i) line += (i ? ", " : "") + warnings[i];
  logger->warning(aat::FrameTime{frame_time}, line);
}

// ---------------------------------------------------------------- notices

void AutoAnnotationTask::_send_notice(std::optional<Micros> frame_time, const std::string& notice,
                                      RunBatcher& batcher, bool force,
                                      const Metadata& additional_metadata) {
  {
    // The lock is released before _async_upload_annotations runs, because that call locks the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(batcher.mu);
    // The last buffered item is looked at in place: a copy of it (its data
    // and metadata) for every frame without output was a measurable part of
    // the per-frame cost.
    const auto& buffered = batcher.batcher.current_batch;
    const auto& last_metadata = buffered.empty() ? api::Data::default_instance().metadata()
                                                 : buffered.back().data().metadata();
    const auto it = last_metadata.find(kNoticeKey);
    // Only the last buffered item is compared. After a flush empties the batch, the same notice is
    // added again; a repeat skips the add but still runs the upload step.
    const bool repeated = it != last_metadata.end() && it->second == notice;
    if (!repeated) {
      logger->debug(aat::FrameTime{frame_time}, "sending notice '" + notice + "'");
      Metadata metadata{{kNoticeKey, notice}};
      // Additional metadata overrides earlier entries, including the notice key.
      for (const auto& [key, value] : additional_metadata) metadata[key] = value;
      batcher.batcher.add(_make_annotations(frame_time, nullptr, metadata));
    }
  }
  _async_upload_annotations(batcher, force);
}

void AutoAnnotationTask::_on_task_inactive(RunBatcher& batcher, bool stop_task) {
  std::string details = "Task is inactive due to time_of_day_range.";
  // The next start time is appended only when the concept filter returns one.
  if (const std::optional<api::TimeOfDay> next = concept_filter->next_active_time_of_day()) {
    details += " The task is scheduled to start at the next active time of day: " +
               _format_time_of_day(*next) + " UTC.";
  }
  // force=true flushes the batcher, so the notice is submitted without waiting for a full batch.
  _send_notice(std::nullopt, "task-inactive", batcher, /*force=*/true, {{"details", details}});
  // The skip flag makes stop() take its inactive-handler path: it does not wait for the refresher
  // thread this handler runs on.
  if (stop_task) stop(/*wait=*/true, /*skip_wait_concept_filter_refresher=*/true);
}

// ----------------------------------------------------------------- upload

void AutoAnnotationTask::_async_upload_annotations(RunBatcher& batcher, bool force) {
  // Held across the whole drain, so the batches of the two threads that use
  // the batcher are submitted in the order the batcher released them.
  std::lock_guard<std::mutex> lock(batcher.mu);
  // Drains until the batcher has nothing to release. The lambda holds a shared_ptr, so the task
  // outlives its queued uploads. When the queue is full and blocking, submit_call waits here with
  // batcher.mu held, so anything adding to the batcher waits too.
  for (;;) {
    std::optional<std::vector<api::Annotation>> batch = batcher.batcher.get(force);
    if (!batch || batch->empty()) return;
    executor->submit_call(
        [self = shared_from_this()](std::vector<api::Annotation> annotations) {
          self->upload(annotations);
        },
        std::move(*batch));
  }
}

// Any failed annotation makes the whole batch count as failed; the accepted ones in it are never
// counted as uploaded.
void AutoAnnotationTask::upload(std::vector<api::Annotation>& annotations) {
  const auto n = static_cast<std::int64_t>(annotations.size());
  const aat::FrameTime max_frame_time{_get_annotations_batch_max_frame_time(annotations)};
  logger->info(max_frame_time, "uploading batch of %d annotations", n);
  if (frame_drop_chance_controller) {
    // adjust() may return nothing, and then the metrics keep their previous frame-drop chance.
    if (const std::optional<double> chance = frame_drop_chance_controller->adjust()) {
      metrics_collector->update_frame_drop_chance(*chance);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<api::Annotation> failed_annotations;
  try {
    failed_annotations =
        client->upload_annotations(annotations, logger->is_enabled_for(Logger::Level::debug));
    // Reached only when the call returns, even if it reports failed annotations, so only a raising
    // call leaves the watchdog counting toward a stop.
    watchdog->reset();
  } catch (...) {
    logger->exception(max_frame_time, "failed to upload annotations");
    // A raising call counts every annotation of the batch as failed.
    failed_annotations = annotations;
  }
  // The latency is measured for both outcomes, so every upload records one latency sample.
  const Micros upload_time = std::chrono::round<Micros>(std::chrono::steady_clock::now() - start);

  if (failed_annotations.empty()) {
    metrics_collector->record_annotations_uploaded(n, upload_time);
    // An annotation without the notice key is a prediction; a batch of notices alone leaves the
    // event unset.
    const bool has_prediction = std::any_of(annotations.begin(), annotations.end(), [](const auto& a) {
      return !a.data().metadata().contains(kNoticeKey);
    });
    if (has_prediction) _at_least_one_prediction_uploaded.set();
  } else {
    metrics_collector->record_annotations_failed(static_cast<std::int64_t>(failed_annotations.size()),
                                                 upload_time);
  }
}

}  // namespace quelvora_protocol

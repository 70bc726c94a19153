// The runner of the video benchmark, run alone in a child process so that its
// CPU time and memory are its own (the ffmpeg child's CPU is not counted in a
// process's CPU clock either). See video_bench.h for its commands.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "bench/video_bench.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/video_metadata.h"

namespace bench {

namespace qp = quelvora_protocol;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What the benchmark reads of the one task the runner runs. The model writes
// the frame fields on the task's worker thread; the command thread reads.
class TaskRecord {
 public:
  // The process's CPU clock sums every thread of the process in the kernel:
  // read at each frame it was a tenth of the worker's own cost. It is read
  // at the first frame and at every kCpuEvery-th.
  static constexpr std::int64_t kCpuEvery = 16;
  void frame() {
    const std::int64_t t = now_ns();
    const std::int64_t n = frames_seen_.fetch_add(1) + 1;  // the worker alone writes
    const bool cpu_now = n == 1 || n % kCpuEvery == 0;
    const std::int64_t cpu = cpu_now ? cpu_ns(CLOCK_PROCESS_CPUTIME_ID) : 0;
    const std::int64_t worker = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    std::lock_guard<std::mutex> lock(mu_);
    if (n == 1) {
      first_ns_ = t;
      first_cpu_ns_ = cpu;
      first_worker_ns_ = worker;
    }
    frames_ = n;
    last_ns_ = t;
    if (cpu_now) {
      last_cpu_ns_ = cpu;
      cpu_frame_ = n;
    }
    last_worker_ns_ = worker;
  }
  void probed() {
    const std::int64_t t = now_ns();
    std::lock_guard<std::mutex> lock(mu_);
    probed_ns_ = t;
  }
  void started(std::shared_ptr<qp::AutoAnnotationTask> task) {
    const std::int64_t t = now_ns();
    std::lock_guard<std::mutex> lock(mu_);
    start_ns_ = t;
    task_ = std::move(task);
  }
  std::shared_ptr<qp::AutoAnnotationTask> task() const {
    std::lock_guard<std::mutex> lock(mu_);
    return task_;
  }
  std::string text() const {
    const auto task = this->task();
    const bool done = task && task->is_done();
    std::lock_guard<std::mutex> lock(mu_);
    char line[512];
    std::snprintf(line, sizeof line, "task %d %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", done ? 1 : 0,
                  static_cast<long long>(frames_), static_cast<long long>(cpu_frame_),
                  static_cast<long long>(start_ns_),
                  static_cast<long long>(probed_ns_), static_cast<long long>(first_ns_),
                  static_cast<long long>(last_ns_), static_cast<long long>(first_cpu_ns_),
                  static_cast<long long>(last_cpu_ns_), static_cast<long long>(first_worker_ns_),
                  static_cast<long long>(last_worker_ns_));
    return line;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<qp::AutoAnnotationTask> task_;
  std::atomic<std::int64_t> frames_seen_{0};
  std::int64_t frames_ = 0;
  std::int64_t cpu_frame_ = 0;  // the frame of the last process CPU reading
  std::int64_t start_ns_ = -1, probed_ns_ = -1, first_ns_ = -1, last_ns_ = -1;
  std::int64_t first_cpu_ns_ = -1, last_cpu_ns_ = -1, first_worker_ns_ = -1, last_worker_ns_ = -1;
};

// The model: every frame gets an empty output at once.
class VideoBenchRunner final : public qp::BaseRunner {
 public:
  VideoBenchRunner(qp::BaseRunnerOptions options, std::shared_ptr<TaskRecord> record)
      : BaseRunner(std::move(options)), record_(std::move(record)) {}

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem&) override {
    record_->frame();
    api::RunnerItemOutput out;
    out.mutable_multi_output_response()->mutable_status()->set_code(api::SUCCESS);
    return out;
  }
  qp::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem) override {
    return nothing();
  }
  qp::Generator<api::RunnerItemOutput> runner_item_stream(qp::Generator<api::RunnerItem>) override {
    return nothing();
  }
  api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) override {
    api::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  static qp::Generator<api::RunnerItemOutput> nothing() { co_return; }
  std::shared_ptr<TaskRecord> record_;
};

// CPU time of each of this process's threads, by name, in milliseconds
// (threads of one name added up).
std::string thread_cpu_text() {
  std::map<std::string, double> by_name;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return "threads";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    for (char& c : name) {
      if (c == ' ' || c == '=') c = '_';
    }
    std::ifstream sched(base + "/schedstat");
    long long on_cpu_ns = 0;
    sched >> on_cpu_ns;
    by_name[name] += static_cast<double>(on_cpu_ns) / 1e6;
  }
  ::closedir(dir);
  std::string text = "threads";
  for (const auto& [name, ms] : by_name) {
    char part[128];
    std::snprintf(part, sizeof part, " %s=%.1f", name.c_str(), ms);
    text += part;
  }
  return text;
}

[[noreturn]] void serve_commands(int reply_fd, std::shared_ptr<TaskRecord> record) {
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::strncmp(line, "figures", 7) == 0) {
      const ProcessFigures f = process_figures();
      answer(reply_fd, figures_answer(f));
    } else if (std::strncmp(line, "task", 4) == 0) {
      answer(reply_fd, record->text());
    } else if (std::strncmp(line, "wait ", 5) == 0) {
      // Sleeps on the task's own done event: waiting costs the process no CPU
      // while frames are measured.
      const auto limit = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(std::atof(line + 5)));
      bool done = false;
      while (!done && std::chrono::steady_clock::now() < limit) {
        if (const auto task = record->task()) {
          done = task->_done.wait_until(limit);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      answer(reply_fd, done ? "done" : "waiting");
    } else if (std::strncmp(line, "threads", 7) == 0) {
      answer(reply_fd, thread_cpu_text());
    } else if (std::strncmp(line, "quit", 4) == 0) {
      break;
    }
  }
  // The process ends without the runner's stop; its task's ffmpeg child
  // would outlive it (reading a live input for ever): killed and collected.
  if (const auto task = record->task()) task->stop(/*wait=*/false);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

api::RunnerItem video_task_item(const std::string& task_id, const std::string& video_url,
                                std::uint32_t sample_ms) {
  api::RunnerItem item;
  item.set_id("task-" + task_id + "-1");
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  api::AutoAnnotationRequest* request = item.mutable_auto_annotation_request();
  api::Task* task = request->mutable_task();
  task->set_id(task_id);
  task->set_user_id(kUserId);
  task->set_app_id("bench-app");
  task->set_sample_ms(sample_ms);
  api::TaskConcept* concept_ = task->add_concepts();
  concept_->mutable_concept_()->set_id("thing");
  concept_->mutable_concept_()->set_value(1.0f);
  concept_->mutable_auto_annotation_config()->set_annotation_data_types(api::TAG);
  concept_->mutable_auto_annotation_config()->set_status_code(api::ANNOTATION_SUCCESS);
  task->mutable_input_source()->set_type(api::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("bench-input");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id(
      "bench-model-version");
  request->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
      video_url);
  request->set_authorization_value(kPat);
  return item;
}

int run_video_client(const std::string& address) {
  const int reply_fd = take_answer_channel();
  if (reply_fd < 0) {
    std::perror("video bench client: dup");
    return 2;
  }
  try {
    auto record = std::make_shared<TaskRecord>();
    qp::BaseRunnerOptions options;
    options.runner_id = kRunnerId;
    options.nodepool_id = kNodepoolId;
    options.compute_cluster_id = kClusterId;
    options.user_id = kUserId;
    options.base_url = address;
    options.pat = kPat;
    options.num_parallel_polls = 1;
    // The real task, with the real media probe; the record notes when its
    // start() begins (it follows the factory at once) and when the probe
    // returned (the ffmpeg child is spawned right after).
    options.task_factory = [record](const std::string& item_id,
                                    const api::AutoAnnotationRequest& request, qp::BaseRunner& runner,
                                    const std::string& base_url) -> std::shared_ptr<qp::RunnerTask> {
      qp::AutoAnnotationTaskOptions task_options;
      task_options.probe = [record](const std::string& url, quelvora::utils::logging::Logger& log) {
        qp::utils::VideoMetadata metadata = qp::utils::get_video_metadata(url, log);
        record->probed();
        return metadata;
      };
      auto task = qp::AutoAnnotationTask::create(item_id, request, runner, base_url,
                                                 std::move(task_options));
      record->started(task);
      return task;
    };
    // Never destroyed: the process ends with _exit while the runner runs.
    auto* runner = new VideoBenchRunner(std::move(options), record);
    std::thread(serve_commands, reply_fd, record).detach();
    answer(reply_fd, "ready");
    runner->start();
    std::fprintf(stderr, "video bench client: the runner ended\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "video bench client: the runner failed: %s\n", e.what());
  }
  std::fflush(stderr);
  _exit(2);
}

}  // namespace bench

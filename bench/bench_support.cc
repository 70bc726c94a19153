#include "bench/bench_support.h"

#include <sys/resource.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {
constexpr std::string_view kItemPrefix = "item-";
}  // namespace

api::RunnerItem make_item(std::size_t index, std::size_t payload_bytes) {
  api::RunnerItem item;
  item.set_id(std::string(kItemPrefix) + std::to_string(index));
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  item.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      std::string(payload_bytes, 'x'));
  return item;
}

std::optional<std::size_t> item_index(const std::string& id) {
  if (id.size() <= kItemPrefix.size() || id.compare(0, kItemPrefix.size(), kItemPrefix) != 0) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const char* first = id.data() + kItemPrefix.size();
  const char* last = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

api::RunnerItemOutput echo_output(const api::RunnerItem& item) {
  api::RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(api::SUCCESS);
  response->mutable_status()->set_description("Success");
  for (const auto& input : item.post_model_outputs_request().inputs()) {
    auto* output = response->add_outputs();
    output->mutable_status()->set_code(api::SUCCESS);
    *output->mutable_data() = input.data();
  }
  return out;
}

ProcessFigures process_figures() {
  ProcessFigures f;
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  f.cpu_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) f.context_switches = usage.ru_nvcsw + usage.ru_nivcsw;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      long value = 0;
      if (std::sscanf(line, "VmRSS: %ld kB", &value) == 1) f.rss_kib = value;
      if (std::sscanf(line, "VmHWM: %ld kB", &value) == 1) f.hwm_kib = value;
    }
    std::fclose(status);
  }
  return f;
}

}  // namespace bench

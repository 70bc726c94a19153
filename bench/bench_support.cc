/*
 * Holds the shared benchmark helpers: numbered work items and the echo answer, the process's CPU,
 * switch, fault and memory figures, the machine line, and both ends of a client run in a child
 * process. The benchmark side starts the client with a command pipe and an answer pipe, sends one
 * line with send_line and reads one line back with read_line. ask_figures relies on the exact
 * field order that figures_answer writes on the client side. The client first calls
 * take_answer_channel, then writes every reply with answer. finish_client sends "quit", reaps the
 * child, and only then closes both pipe ends.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

// posix_spawn takes the environment explicitly; passing environ gives the child this process's
// environment unchanged.
extern char** environ;

namespace bench {

namespace {
// Both make_item and item_index use this prefix, so changing it changes every id and every lookup
// together.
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
  // An id that is only the prefix, such as "item-", or that has another start, such as "job-3",
  // gives none.
  if (id.size() <= kItemPrefix.size() || id.compare(0, kItemPrefix.size(), kItemPrefix) != 0) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const char* first = id.data() + kItemPrefix.size();
  const char* last = id.data() + id.size();
  // ptr != last rejects trailing text, so "item-12x" gives none while "item-12" gives 12. A number
  // too large for size_t sets ec and also gives none.
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

api::RunnerItemOutput echo_output(const api::RunnerItem& item) {
  api::RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(api::SUCCESS);
  response->mutable_status()->set_description("Success");
  // Outputs follow the inputs one for one and in order. An item with no inputs still gets a
  // response carrying only the SUCCESS status.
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
  // Example: 2 s and 5 ns gives 2000000005 ns.
  f.cpu_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  rusage usage{};
  // If getrusage fails, the switch, fault and sys_ns fields stay zero.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    f.context_switches = usage.ru_nvcsw + usage.ru_nivcsw;
    f.page_faults = usage.ru_minflt + usage.ru_majflt;
    f.sys_ns = static_cast<std::int64_t>(usage.ru_stime.tv_sec) * 1'000'000'000 +
               static_cast<std::int64_t>(usage.ru_stime.tv_usec) * 1000;
  }
  // If the file cannot be opened, or a field line is absent, rss_kib and hwm_kib stay zero.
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

namespace {

std::string cpu_model() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  // "?" stands for an unreadable file or a file without a model name line.
  if (!f) return "?";
  char line[512];
  std::string model = "?";
  while (std::fgets(line, sizeof line, f)) {
    // The break keeps only the first processor's model name.
    if (std::strncmp(line, "model name", 10) == 0) {
      const char* colon = std::strchr(line, ':');
      if (colon) {
        // The text after the colon is kept with its leading spaces and line end removed, so "
        // Foo\n" becomes "Foo".
        model = colon + 1;
        while (!model.empty() && (model.front() == ' ')) model.erase(0, 1);
        while (!model.empty() && (model.back() == '\n')) model.pop_back();
      }
      break;
    }
  }
  std::fclose(f);
  return model;
}

}  // namespace

std::string machine_line(const char* build_type) {
  utsname u{};
  ::uname(&u);
  return "machine: nproc=" + std::to_string(std::thread::hardware_concurrency()) + " cpu=\"" +
         cpu_model() + "\" kernel=" + u.release + " build=" + build_type;
}

// ------------------------------------------------ a client in a child process

ClientProcess spawn_client_process(const std::vector<std::string>& args, std::string name) {
  int in[2];   // benchmark -> client standard input
  int out[2];  // client standard output -> benchmark
  // O_CLOEXEC keeps the parent's pipe ends out of the child. Only the dup2 copies survive exec,
  // because dup2 clears close-on-exec. Without it, the child would hold its own stdin write end
  // and never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // QP_BENCH_CLIENT_WRAPPER (words separated by spaces, e.g. "valgrind
  // --tool=callgrind") runs the client under a profiler, which then sees
  // the client alone.
  std::vector<std::string> copy;
  std::string program = "/proc/self/exe";
  // With a wrapper, argv is the wrapper's words, then this executable's resolved path, then args
  // without args[0]. Example: "valgrind --tool=callgrind" with {"video_bench","--client","A"}
  // becomes {"valgrind","--tool=callgrind","<exe path>","--client","A"}. The path is resolved here
  // because inside the wrapper /proc/self/exe would name the wrapper itself.
  if (const char* wrapper = std::getenv("QP_BENCH_CLIENT_WRAPPER"); wrapper && *wrapper) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) copy.push_back(w);
    std::error_code ec;
    copy.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
    copy.insert(copy.end(), args.begin() + 1, args.end());
    program = copy.front();
  } else {
    copy = args;
  }
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ClientProcess child;
  // posix_spawnp searches PATH, which a bare wrapper name such as "valgrind" needs. /proc/self/exe
  // is an absolute path and uses posix_spawn.
  const int rc = program == "/proc/self/exe"
                     ? ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                     : ::posix_spawnp(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start the client: ") + std::strerror(rc));
  }
  child.to_child = in[1];
  // Wrapping the descriptor in a stream lets read_line take whole lines with fgets.
  child.from_child = ::fdopen(out[0], "r");
  child.name = std::move(name);
  return child;
}

std::string read_line(ClientProcess& child) {
  char line[4096];
  // A line longer than 4095 characters comes back in several pieces.
  if (!std::fgets(line, sizeof line, child.from_child)) {
    throw std::runtime_error("the " + child.name + " client ended unexpectedly (see its log above)");
  }
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void send_line(ClientProcess& child, const std::string& line) {
  const std::string text = line + "\n";
  // A partial write counts as a failure, just like an error does.
  if (::write(child.to_child, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot talk to the " + child.name + " client");
  }
}

std::string figures_answer(const ProcessFigures& f) {
  return "figures " + std::to_string(f.cpu_ns) + " " + std::to_string(f.rss_kib) + " " +
         std::to_string(f.hwm_kib) + " " + std::to_string(f.context_switches) + " " +
         std::to_string(f.page_faults) + " " + std::to_string(f.sys_ns);
}

ProcessFigures ask_figures(ClientProcess& child) {
  send_line(child, "figures");
  const std::string line = read_line(child);
  ProcessFigures f;
  long long cpu = 0;
  long long sys = 0;
  // cpu and sys are read as long long so they match %lld, then stored in the int64 fields.
  if (std::sscanf(line.c_str(), "figures %lld %ld %ld %ld %ld %lld", &cpu, &f.rss_kib, &f.hwm_kib,
                  &f.context_switches, &f.page_faults, &sys) != 6) {
    throw std::runtime_error("unexpected answer from the " + child.name + " client: " + line);
  }
  f.cpu_ns = cpu;
  f.sys_ns = sys;
  return f;
}

void finish_client(ClientProcess& child) {
  send_line(child, "quit");
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error throws before the descriptors
  // are closed.
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ::close(child.to_child);
  std::fclose(child.from_child);
  child.pid = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the " + child.name + " client ended with status " +
                             std::to_string(status));
  }
}

void finish_client_and_its_calls(ClientProcess& child, quelvora::testing::FakePlatform& platform) {
  using quelvora::testing::CallKind;
  finish_client(child);
  if (!platform.wait_until(
          [&] {
            return platform.open_calls(CallKind::work) == 0 &&
                   platform.open_calls(CallKind::control) == 0;
          },
          std::chrono::seconds(30))) {
    throw std::runtime_error("the platform still has calls of the " + child.name + " client open");
  }
}

bool client_alive(const ClientProcess& child) {
  int status = 0;
  // 0 means the child is still running. An error, for example a child already reaped, counts as
  // not alive.
  return ::waitpid(child.pid, &status, WNOHANG) == 0;
}

int take_answer_channel() {
  // The original stdout is duplicated first so answers keep it. Only then is fd 1 pointed at
  // stderr.
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
  return fd;
}

void answer(int fd, const std::string& line) {
  const std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // The loop resumes after short writes. _exit ends the process at once, without running
    // destructors or flushing stdio.
    if (n <= 0) _exit(3);  // the benchmark is gone
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace bench

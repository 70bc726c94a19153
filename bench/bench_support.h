// Shared pieces of the benchmarks: the work items, the trivial model's
// answer, process figures, the machine line, and the two ends of a client
// under test that runs in a child process (see work_loop_bench.cc and
// video_bench.cc for the whole picture).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quelvora/api/resources.pb.h"
#include "quelvora/api/service.pb.h"
#include "testing/fake_platform.h"

namespace bench {

namespace api = quelvora::api;

// Work item number `index`: id "item-<index>", method UNARY_UNARY, one input
// whose text is `payload_bytes` bytes long.
api::RunnerItem make_item(std::size_t index, std::size_t payload_bytes);
// The index of an id made by make_item, or none for any other id.
std::optional<std::size_t> item_index(const std::string& id);

// The trivial model: one output per input carrying the input's data, status
// SUCCESS. The runner's model and the baseline client both answer with it,
// so both put the same bytes on the wire.
api::RunnerItemOutput echo_output(const api::RunnerItem& item);

// CPU time of the whole process so far (and the part spent in the kernel),
// its context switches and page faults, and its resident memory (current and
// peak) from /proc/self/status.
struct ProcessFigures {
  std::int64_t cpu_ns = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
  long context_switches = 0;  // voluntary and involuntary, all threads
  long page_faults = 0;       // minor and major, all threads
  std::int64_t sys_ns = 0;    // system CPU time (getrusage), all threads
};
ProcessFigures process_figures();
// The client's answer to "figures" (ask_figures() reads it).
std::string figures_answer(const ProcessFigures& f);

// "machine: nproc=.. cpu=\"..\" kernel=.. build=<build_type>"
std::string machine_line(const char* build_type);

// The ids a client sends with its calls (the runner's are the same).
inline constexpr const char* kRunnerId = "bench-runner";
inline constexpr const char* kNodepoolId = "bench-nodepool";
inline constexpr const char* kClusterId = "bench-cluster";
inline constexpr const char* kUserId = "bench-user";
inline constexpr const char* kPat = "bench-pat";

// The child process's side. `kind` is "runner" (the runtime with the trivial
// model), "baseline" (plain generated stub), "callobj" or "callobj-wait" (the
// runtime's call object alone); `loops` work loops or client threads talk to
// `address`. Reads commands from standard input, one a line:
//   "figures" -> answers figures_answer(process_figures())
//   "quit"    -> ends the process at once (exit status 0)
// Answers go to the original standard output; anything else the process
// prints to standard output lands on standard error instead. Prints "ready"
// once its loops are about to start. Returns only on a failure.
int run_client(const std::string& kind, const std::string& address, int loops);

// ------------------------------------------------ a client in a child process

// The benchmark's side of a client under test: this program started again
// (/proc/self/exe) with `args` (args[0] is its name), its standard input a
// command pipe and its standard output the answer pipe; standard error is
// shared. The functions below throw std::runtime_error when the client is
// gone or answers nonsense.
struct ClientProcess {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
  std::string name;  // for messages
};
ClientProcess spawn_client_process(const std::vector<std::string>& args, std::string name);
// The next line the client answered, without its line end.
std::string read_line(ClientProcess& child);
void send_line(ClientProcess& child, const std::string& line);
// Sends "figures" and reads the client's process figures from its answer.
ProcessFigures ask_figures(ClientProcess& child);
// finish_client(), then waits until `platform` has seen every call of the
// client end, so that no call of it can take (and lose) an item of the next
// client. Throws when that takes more than 30 s.
void finish_client_and_its_calls(ClientProcess& child, quelvora::testing::FakePlatform& platform);
// Sends "quit", collects the client and requires its exit status 0.
void finish_client(ClientProcess& child);
bool client_alive(const ClientProcess& child);

// The client's side: moves the process's standard output to a new descriptor
// for answers and points standard output at standard error, so nothing else
// printed there can be mistaken for an answer. Returns the answer descriptor,
// or -1 on failure.
int take_answer_channel();
// Writes `line` and a line end to `fd`; ends the process when the benchmark
// is gone.
void answer(int fd, const std::string& line);

}  // namespace bench

// echo_runner: runs the EchoRunner as a program of its own against a
// platform, the way a model author's program runs its runner.
//
//   echo_runner --base-url HOST:PORT --runner-id ID --nodepool-id ID
//               --compute-cluster-id ID [--user-id ID] (--pat PAT | --token TOKEN)
//               [--num-parallel-polls N]
//
// Every flag also accepts the --flag=value form. Without --user-id the
// runtime takes the user id from QUELVORA_USER_ID. The program runs until the
// runner stops: SIGTERM stops it in order and the program exits 0. Bad
// arguments print the usage and exit 2; a runner that fails exits 1.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "examples/echo_runner.h"

namespace {

constexpr const char* kUsage =
    "Usage: echo_runner --runner-id ID --nodepool-id ID --compute-cluster-id ID\n"
    "                   (--pat PAT | --token TOKEN) [--user-id ID]\n"
    "                   [--base-url URL] [--num-parallel-polls N]\n"
    "\n"
    "Runs the example EchoRunner against a platform until SIGTERM.\n"
    "\n"
    "  --base-url URL            platform endpoint: host:port, http://host[:port] or\n"
    "                            https://host[:port] (default %s)\n"
    "  --runner-id ID            the runner's id\n"
    "  --nodepool-id ID          the nodepool it belongs to\n"
    "  --compute-cluster-id ID   the compute cluster it belongs to\n"
    "  --user-id ID              the owner's user id (default: $QUELVORA_USER_ID)\n"
    "  --pat PAT                 personal access token\n"
    "  --token TOKEN             session token (instead of --pat)\n"
    "  --num-parallel-polls N    work loops, at least 1 (default 4)\n"
    "  --help                    this text\n";

int usage_error(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "echo_runner: %s\n", message.c_str());
  std::fprintf(stderr, kUsage, quelvora_protocol::DEFAULT_BASE_URL);
  return 2;
}

std::optional<int> parse_positive(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 1) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::map<std::string, bool> kKnown = {
      {"base-url", true}, {"runner-id", true}, {"nodepool-id", true},
      {"compute-cluster-id", true}, {"user-id", true}, {"pat", true},
      {"token", true}, {"num-parallel-polls", true}, {"help", false}};

  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return usage_error("unexpected argument '" + arg + "'");
    arg.erase(0, 2);
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
    }
    const auto known = kKnown.find(arg);
    if (known == kKnown.end()) return usage_error("unknown option '--" + arg + "'");
    if (!known->second) {
      if (value) return usage_error("--" + arg + " takes no value");
      args[arg] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return usage_error("--" + arg + " needs a value");
      value = argv[++i];
    }
    args[arg] = *value;
  }
  if (args.count("help")) {
    std::printf(kUsage, quelvora_protocol::DEFAULT_BASE_URL);
    return 0;
  }

  const auto get = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = args.find(name);
    if (it == args.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  for (const char* required : {"runner-id", "nodepool-id", "compute-cluster-id"}) {
    if (!get(required)) return usage_error(std::string("--") + required + " is required");
  }
  if (!get("pat") && !get("token")) return usage_error("--pat or --token is required");
  int polls = 4;
  if (const auto text = get("num-parallel-polls")) {
    const auto parsed = parse_positive(*text);
    if (!parsed) return usage_error("--num-parallel-polls must be a whole number of at least 1");
    polls = *parsed;
  }

  quelvora_protocol::BaseRunnerOptions options{
      .runner_id = *get("runner-id"),
      .nodepool_id = *get("nodepool-id"),
      .compute_cluster_id = *get("compute-cluster-id"),
      .user_id = get("user-id"),  // none: the runtime reads QUELVORA_USER_ID
      .base_url = get("base-url").value_or(quelvora_protocol::DEFAULT_BASE_URL),
      .pat = get("pat"),
      .token = get("token"),
      .num_parallel_polls = polls,
  };

  // Construct the runner on the main thread: that makes SIGTERM stop it.
  std::optional<examples::EchoRunner> runner;
  try {
    runner.emplace(std::move(options));
  } catch (const std::exception& e) {
    // A missing user id or a malformed endpoint: still a usage problem.
    return usage_error(e.what());
  }

  try {
    runner->start();  // returns once stop() (SIGTERM) has ended the work loops
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_runner: the runner failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

#include "quelvora_protocol/utils/child_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora/utils/threads.h"
#include "quelvora_protocol/utils/errors.h"
#include "testing/process_census.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;
using quelvora::testing::child_pids;
using quelvora::testing::count_child_fds;
using quelvora::testing::count_open_fds;
using quelvora::testing::eventually;
using quelvora::testing::zombie_children;
using Stream = ChildProcess::Stream;

const ChildProcess::Options kBothPiped{.stdout_stream = Stream::kPipe,
                                           .stderr_stream = Stream::kPipe};

// Every test leaves no child and no descriptor behind.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = count_open_fds(); }
  void TearDown() override {
    EXPECT_EQ(count_open_fds(), fds_before_);
    EXPECT_TRUE(child_pids().empty());
  }

 private:
  int fds_before_ = 0;
};

TEST_F(ChildProcessTest, RunsByNameWithArgumentsUnchangedAndReadsBothPipes) {
  // Error output fills its pipe before anything reaches standard output: a
  // reader that took the pipes one after the other would stall the child.
  ChildProcess child({"sh", "-c", "head -c 300000 /dev/zero >&2; printf '%s|' \"$@\"; exit 3",
                      "sh", "a b", "'q'", "", "$HOME;*"},
                     kBothPiped);
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, std::nullopt), 3);
  EXPECT_EQ(out, "a b|'q'||$HOME;*|");
  EXPECT_EQ(err.size(), 300000u);
  EXPECT_EQ(child.poll(), 3);
  EXPECT_EQ(child.stdout_fd(), -1);  // both pipes read to their end and closed
  EXPECT_EQ(child.stderr_fd(), -1);
}

TEST_F(ChildProcessTest, StandardInputIsNullAndStreamsMayBeInherited) {
  quelvora::testing::ScopedStdin runner_input("RUNNER INPUT\n");
  ChildProcess child({"sh", "-c", "cat; echo end"});  // stdout piped, stderr inherited
  EXPECT_EQ(child.stderr_fd(), -1);
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, 30s), 0);
  EXPECT_EQ(out, "end\n");
}

TEST_F(ChildProcessTest, AMissingProgramFailsWithoutLeaks) {
  try {
    ChildProcess child({"no-such-program-for-this-test"});
    ADD_FAILURE() << "started";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-program-for-this-test"), std::string::npos);
  }
  EXPECT_THROW(ChildProcess({}), ValueError);
}

TEST_F(ChildProcessTest, TimeOutKeepsWhatWasReadAndKillReachesGrandchildren) {
  // The shell's own child (sleep) inherits the pipes: only a kill of the
  // whole group lets them reach their end.
  ChildProcess child({"sh", "-c", "echo partial; echo diag >&2; sleep 1000; echo never"},
                     kBothPiped);
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, 200ms), std::nullopt);
  EXPECT_EQ(child.poll(), std::nullopt);
  child.kill();
  EXPECT_EQ(child.communicate(out, err, std::nullopt), -9);
  EXPECT_EQ(out, "partial\n");
  EXPECT_EQ(err, "diag\n");
}

TEST_F(ChildProcessTest, TerminateWaitAndNoSignalAfterCollection) {
  ChildProcess child({"sleep", "1000"}, {.stdout_stream = Stream::kInherit});
  EXPECT_EQ(child.wait_for(10ms), std::nullopt);
  std::atomic<int> waited{0};
  std::thread waiter([&] { waited = child.wait(); });  // blocked while another thread signals
  child.terminate();
  waiter.join();
  EXPECT_EQ(waited, -SIGTERM);
  // Collected: nothing more is sent and the status stays.
  child.kill();
  child.terminate();
  EXPECT_EQ(child.wait_for(0s), -SIGTERM);
  EXPECT_EQ(child.wait(), -SIGTERM);
  EXPECT_EQ(child.expired_waits(), 1u);  // the first wait_for only
}

TEST_F(ChildProcessTest, DestructionKillsAndReapsARunningChild) {
  pid_t pid;
  {
    ChildProcess child({"sh", "-c", "sleep 1000; echo never"}, kBothPiped);
    pid = child.pid();
    EXPECT_EQ(child_pids(), std::vector<pid_t>{pid});
  }
  EXPECT_TRUE(zombie_children().empty());
}

void on_signal(int) {}

TEST_F(ChildProcessTest, InterruptedWaitsCarryOn) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: blocking calls fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  });
  ChildProcess child({"sh", "-c", "sleep 0.2; echo done; sleep 0.1"}, kBothPiped);
  std::string out, err;
  const auto status = child.communicate(out, err, std::nullopt);
  ChildProcess second({"sleep", "0.2"}, {.stdout_stream = Stream::kInherit});
  const int second_status = second.wait();
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(second_status, 0);
}

// A collected child leaves its exit status and nothing else: whichever call
// collects it, the pidfd (and the relay's thread and descriptors) are gone
// while the object lives on, as a finished task keeps it. poll() never
// waits for the relay: a later poll() joins it once it has finished.
TEST_F(ChildProcessTest, CollectionReleasesTheHandlesAndKeepsTheStatus) {
  const int before = count_child_fds();
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::function<std::optional<int>(ChildProcess&)> collect;
    int status;
  } cases[] = {
      {"wait", {"sh", "-c", "exit 4"}, [](ChildProcess& c) { return c.wait(); }, 4},
      {"wait_for", {"sh", "-c", "exit 4"}, [](ChildProcess& c) { return c.wait_for(30s); }, 4},
      {"poll",
       {"sh", "-c", "exit 4"},
       [before](ChildProcess& c) {
         ::close(c.take_stdout_fd());
         std::optional<int> s;
         EXPECT_TRUE(eventually([&] { return (s = c.poll()).has_value() && count_child_fds() == before; }));
         return s;
       },
       4},
      {"kill and wait",
       {"sleep", "1000"},
       [](ChildProcess& c) {
         c.kill();
         return c.wait();
       },
       -9},
      {"communicate",
       {"sh", "-c", "echo out; exit 4"},
       [](ChildProcess& c) {
         std::string out, err;
         return c.communicate(out, err, std::nullopt);
       },
       4},
  };
  for (const Stream err : {Stream::kInherit, Stream::kRelay}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (err == Stream::kRelay ? " (relayed)" : ""));
      ChildProcess child(c.argv, {.stdout_stream = Stream::kPipe, .stderr_stream = err});
      EXPECT_EQ(c.collect(child), c.status);
      if (child.stdout_fd() >= 0) ::close(child.take_stdout_fd());  // its reader's, not the object's
      EXPECT_EQ(count_child_fds(), before);
      EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);
      EXPECT_EQ(child.poll(), c.status);
      EXPECT_EQ(child.wait_for(0s), c.status);
      child.kill();  // nothing to signal, no descriptor to use
      child.terminate();
      EXPECT_EQ(child.wait(), c.status);
    }
  }
}

// Waiters, signals and polls on several threads around the moment of the
// collection, while other descriptors come and go (a released pidfd's
// number is soon another file's): every caller sees the one status, and no
// caller polls or signals through a released descriptor (a thread polling a
// reused number would hang; ThreadSanitizer sees an unguarded read).
TEST_F(ChildProcessTest, ConcurrentCallersAroundTheCollection) {
  std::atomic<bool> stop_churn{false};
  std::thread churn([&] {
    while (!stop_churn) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) == 0) {
        ::close(fds[0]);
        ::close(fds[1]);
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    ChildProcess child({"sh", "-c", "exit 3"}, {.stdout_stream = Stream::kInherit,
                                                 .stderr_stream = Stream::kRelay});
    std::vector<int> seen(4, -100);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { seen[0] = child.wait(); });
    callers.emplace_back([&] {
      std::optional<int> s;
      while (!(s = child.wait_for(1ms))) {
      }
      seen[1] = *s;
    });
    callers.emplace_back([&] {
      std::optional<int> s;
      while (!(s = child.poll())) child.terminate();
      seen[2] = *s;
    });
    callers.emplace_back([&] {
      if (round % 2 == 0) child.kill();
      seen[3] = child.wait();
    });
    for (auto& t : callers) t.join();
    EXPECT_TRUE(seen[0] == 3 || seen[0] == -SIGKILL || seen[0] == -SIGTERM) << seen[0];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 4) << round;
  }
  stop_churn = true;
  churn.join();
}

// Relayed standard error, written to a file here in place of the runner's
// standard error.
class RelayTest : public ChildProcessTest {
 protected:
  void SetUp() override {
    ChildProcessTest::SetUp();
    char pattern[] = "/tmp/qp-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sink_fd_ = ::open((dir_ / "relayed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(sink_fd_, 0);
  }
  void TearDown() override {
    ::close(sink_fd_);
    std::filesystem::remove_all(dir_);
    ChildProcessTest::TearDown();
  }

  std::string relayed() const {
    std::ifstream in(dir_ / "relayed", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A child that writes `bytes` to its standard error, relayed with `reps`
  // to `relay_fd` (the file by default).
  ChildProcess writer(const std::string& bytes, std::vector<quelvora::utils::TextReplacement> reps,
                      int relay_fd = -1) {
    std::ofstream(dir_ / "input", std::ios::binary) << bytes;
    return ChildProcess({"sh", "-c", "cat \"$1\" >&2", "sh", (dir_ / "input").string()},
                        {.stdout_stream = Stream::kInherit,
                         .stderr_stream = Stream::kRelay,
                         .stderr_replacements = std::move(reps),
                         .relay_fd = relay_fd >= 0 ? relay_fd : sink_fd_});
  }

  // Fills the pipe that `fd` writes to, which stays full while nobody reads.
  static void fill_pipe(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '.');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
  }

  // What a pipe holds now, read without blocking.
  static std::string read_pipe_now(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::fcntl(fd, F_SETFL, flags);
    return got;
  }

  std::filesystem::path dir_;
  int sink_fd_ = -1;
};

// Every write fits PIPE_BUF with its line end, so that no other writer's
// bytes come inside it: a line that does not is cut, where its masked form
// (not its own length) reaches the limit.
TEST_F(RelayTest, LinesInOrderMaskedAndCutWithoutLosingAByte) {
  const std::string url = "http://user:secret@127.0.0.1:9/live.ts";
  const std::string shown = "http://***@127.0.0.1:9/live.ts";
  auto reps = quelvora::utils::url_credential_replacements(url);
  // A user without a password whose mask is longer than itself: "a@" -> "***@".
  for (auto& r : quelvora::utils::url_credential_replacements("rtsp://a@cam/live")) reps.push_back(r);
  const std::size_t limit = ChildProcess::kRelayLineBytes;
  ASSERT_LE(limit, static_cast<std::size_t>(PIPE_BUF));
  const std::string e_acute = "\xC3\xA9";
  std::string input = "Input #0, mpegts, from '" + url + "':\n";
  input += "frame=    1\rframe=    2\r";  // progress lines end in a carriage return
  // An overlong line whose address straddles the first cut.
  input += std::string(limit - 10, 'x') + url + std::string(2 * limit, 'y') + "\n";
  // An overlong line of two-byte characters whose first cut falls inside one.
  for (std::size_t i = 0; i < limit; ++i) input += e_acute;
  input += "\n";
  // A line that fits one write as written, but not once masked.
  for (std::size_t i = 0; i < limit / 2 - 1; ++i) input += "a@";
  input += "\n";
  input += "last words without an ending";

  ChildProcess child = writer(input, reps);
  EXPECT_EQ(child.wait(), 0);
  const std::string out = relayed();

  EXPECT_EQ(out.find("secret"), std::string::npos);
  // The masked input, whole and in order, with a line end after each piece.
  const std::string masked = quelvora::utils::replace_texts(input, reps);
  std::string out_without_breaks = out, masked_without_breaks = masked;
  std::erase(out_without_breaks, '\n');
  std::erase(masked_without_breaks, '\n');
  EXPECT_EQ(out_without_breaks, masked_without_breaks);
  const std::string head = "Input #0, mpegts, from '" + shown + "':\nframe=    1\r";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.back(), '\n');
  // No masked text was cut: each is found as often as in the masked input.
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(out, shown), count(masked, shown));
  EXPECT_EQ(count(out, "***@"), count(masked, "***@"));
  // Each write, its line end included, fits PIPE_BUF, and none starts inside
  // a UTF-8 character.
  std::size_t piece_start = 0;
  int pieces = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\n' && out[i] != '\r') continue;
    const std::string piece = out.substr(piece_start, i + 1 - piece_start);
    EXPECT_LE(piece.size(), limit) << pieces;
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << pieces;
    piece_start = i + 1;
    ++pieces;
  }
  // Pieces are as long as they may be: 1 + 2 progress + 4 of the line with
  // the address (which goes whole into the second) + 3 of the two-byte
  // characters + 3 of the masked "a@"s + the last.
  EXPECT_EQ(pieces, 14);
}

TEST_F(RelayTest, TheRelayEndsWithTheChildWhateverHoldsThePipe) {
  const std::string pid_file = (dir_ / "grandchild").string();
  // The shell leaves a grandchild that holds the pipe open and exits.
  ChildProcess child({"sh", "-c", "echo before >&2; sleep 1000 & echo $! > \"$1\"; echo after >&2",
                      "sh", pid_file},
                     {.stdout_stream = Stream::kInherit, .stderr_stream = Stream::kRelay,
                      .relay_fd = sink_fd_});
  std::atomic<bool> collected{false};
  std::thread waiter([&] {
    EXPECT_EQ(child.wait(), 0);
    collected = true;
  });
  EXPECT_TRUE(eventually([&] { return collected.load(); }, 20s));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);  // lets a relay that waited for the pipe's end go
  waiter.join();
  EXPECT_EQ(relayed(), "before\nafter\n");
  EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);

  // A killed child, and a child still running when its object goes.
  {
    ChildProcess killed({"sh", "-c", "echo x >&2; sleep 1000"},
                        {.stdout_stream = Stream::kInherit, .stderr_stream = Stream::kRelay,
                         .relay_fd = sink_fd_});
    ASSERT_TRUE(eventually([&] { return relayed() == "before\nafter\nx\n"; }));
    killed.kill();
    EXPECT_EQ(killed.wait(), -9);
    EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);
    ChildProcess running({"sleep", "1000"}, {.stdout_stream = Stream::kInherit,
                                             .stderr_stream = Stream::kRelay, .relay_fd = sink_fd_});
  }
  EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);
}

// A standard error that never has room (its reader does not read) holds up
// no call beyond its own limit: poll(), kill() and terminate() do not wait
// for the relay at all, and wait_for() waits for it only within its limit
// and then returns, leaving the relay running: its last lines still reach
// the output once that makes room. A relay whose output makes no room for
// the stall limit after the child is collected gives up on its own. Each
// call runs on a thread of its own, so that one that waits fails the test
// instead of hanging it (emptying the pipe lets it go).
TEST_F(RelayTest, AStuckStandardErrorHoldsUpNoCallBeyondItsLimit) {
  int stuck[2];
  ASSERT_EQ(::pipe2(stuck, O_CLOEXEC), 0);
  fill_pipe(stuck[1]);
  const auto relayed_to_stuck = [&](std::chrono::duration<double> stall_limit) {
    return ChildProcess({"sh", "-c", "echo 'last words' >&2"},
                        {.stdout_stream = Stream::kInherit, .stderr_stream = Stream::kRelay,
                         .relay_fd = stuck[1], .relay_stall_limit = stall_limit});
  };

  {
    ChildProcess child = relayed_to_stuck(1h);  // its relay waits for room as long as it takes
    std::optional<int> polled, waited;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      EXPECT_TRUE(eventually([&] { return (polled = child.poll()).has_value(); }, 20s));
      child.kill();
      child.terminate();
      polled = child.poll();
      waited = child.wait_for(10ms);
      returned = true;
    });
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 20s));
    std::string out = read_pipe_now(stuck[0]);  // room at last
    caller.join();
    EXPECT_EQ(polled, 0);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);
    out += read_pipe_now(stuck[0]);
    EXPECT_NE(out.find("last words\n"), std::string::npos);  // kept: the output made room
  }

  fill_pipe(stuck[1]);
  {
    ChildProcess child = relayed_to_stuck(10ms);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      EXPECT_EQ(child.wait(), 0);
      returned = true;
    });
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 20s));
    read_pipe_now(stuck[0]);
    waiter.join();
    EXPECT_EQ(quelvora::utils::count_threads_with_prefix("stderr-relay"), 0u);
  }
  ::close(stuck[0]);
  ::close(stuck[1]);
}

// A standard error that does not block (EAGAIN when full) is waited on
// until it has room: nothing is lost. Its reader starts once the pipe is
// full, so that the relay meets a full output for sure.
TEST_F(RelayTest, ANonBlockingStandardErrorIsWaitedOnNotDropped) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::string input;
  for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + std::string(40, '.') + "\n";
  std::string got;
  std::thread reader([&] {
    EXPECT_TRUE(eventually([&] {
      pollfd room{fds[1], POLLOUT, 0};
      return ::poll(&room, 1, 0) == 0;
    }, 20s));
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  ChildProcess child = writer(input, {}, fds[1]);
  EXPECT_EQ(child.wait(), 0);
  ::close(fds[1]);  // the last write end: the reader meets the end of the pipe
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), input.size());
  EXPECT_TRUE(got == input);
}

TEST_F(RelayTest, AClosedStandardErrorNeverHoldsTheChildUp) {
  int broken[2];
  ASSERT_EQ(::pipe2(broken, O_CLOEXEC), 0);
  ::close(broken[0]);  // writes to broken[1] fail (EPIPE, SIGPIPE)
  ChildProcess child({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' 'z' >&2; echo done"},
                     {.stdout_stream = Stream::kPipe, .stderr_stream = Stream::kRelay,
                      .relay_fd = broken[1]});
  std::string out, err;
  EXPECT_EQ(child.communicate(out, err, std::nullopt), 0);
  EXPECT_EQ(out, "done\n");
  ::close(broken[1]);
}

}  // namespace
}  // namespace quelvora_protocol::utils

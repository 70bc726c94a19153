#include "quelvora/utils/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "quelvora/utils/errors.h"
#include "quelvora/utils/event.h"

namespace quelvora::utils {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 30s;

TEST(NamedThreadTest, RegistryHoldsFullNameWhileBodyRuns) {
  const std::string name = "concept-filter-time-of-day-refresh";
  Event inside;
  Event release;
  std::string seen_name;
  std::string os_name;
  bool seen_main = true;
  long long seen_ident = 0;
  NamedThread t(name, [&] {
    seen_name = current_thread_name();
    seen_main = is_main_thread();
    seen_ident = thread_ident();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    inside.set();
    release.wait();
  });
  ASSERT_TRUE(inside.wait_for(kLong));
  EXPECT_TRUE(t.is_alive());
  EXPECT_TRUE(thread_name_alive(name));
  EXPECT_FALSE(thread_name_alive("concept-filter"));
  EXPECT_EQ(count_threads_with_prefix("concept-filter"), 1u);
  const auto names = live_thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
  EXPECT_EQ(t.name(), name);
  EXPECT_EQ(seen_name, name);
  EXPECT_EQ(os_name, name.substr(0, 15));
  EXPECT_FALSE(seen_main);
  EXPECT_NE(seen_ident, thread_ident());

  EXPECT_FALSE(t.join_for(1ms));  // still running: not joined
  EXPECT_TRUE(t.joinable());
  release.set();
  EXPECT_TRUE(t.join_for(kLong));
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(t.is_alive());
  EXPECT_FALSE(thread_name_alive(name));
  EXPECT_EQ(count_threads_with_prefix("concept-filter"), 0u);

  EXPECT_TRUE(is_main_thread());
  EXPECT_EQ(current_thread_name(), "MainThread");
}

// A thread started but not yet scheduled already counts: a census taken
// right after its starter returned must not miss it. Repeated, since the new
// thread often runs at once.
TEST(NamedThreadTest, RegisteredBeforeTheConstructorReturns) {
  int missed = 0;
  for (int i = 0; i < 200; ++i) {
    auto release = std::make_shared<Event>();
    NamedThread t("census-" + std::to_string(i), [release] { release->wait(); });
    missed += thread_name_alive(t.name()) ? 0 : 1;
    release->set();
    t.join();
    EXPECT_FALSE(thread_name_alive(t.name()));
  }
  EXPECT_EQ(missed, 0);
}

TEST(NamedThreadTest, EscapingExceptionIsReportedAndTheProcessGoesOn) {
  testing::internal::CaptureStderr();
  NamedThread t("failing-worker", [] { throw ValueError("worker broke"); });
  t.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Exception in thread failing-worker:\nValueError: worker broke\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(thread_name_alive("failing-worker"));
}

TEST(NamedThreadTest, SelfJoinIsRefusedAndAnUnjoinedHandleDetaches) {
  auto handle = std::make_shared<NamedThread>();
  Event assigned;
  Event done;
  std::string join_error;
  *handle = NamedThread("self-joiner", [handle, &assigned, &join_error, &done] {
    assigned.wait();
    EXPECT_TRUE(handle->is_current());
    try {
      handle->join();
    } catch (const RuntimeError& e) {
      join_error = e.what();
    }
    done.set();
  });
  assigned.set();
  ASSERT_TRUE(done.wait_for(kLong));
  EXPECT_EQ(join_error, "cannot join current thread");
  handle->join();

  // Dropping a running thread's handle detaches it instead of terminating.
  auto gate = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  { NamedThread dropped("dropped", [gate, finished] { gate->wait(); finished->set(); }); }
  gate->set();
  EXPECT_TRUE(finished->wait_for(kLong));

  EXPECT_EQ(NamedThread("", [] {}).name().rfind("Thread-", 0), 0u);
}

// try_join never waits: it joins a thread whose body has finished, and
// refuses a running one, which stays joinable, and the thread itself.
TEST(NamedThreadTest, TryJoinJoinsOnlyAFinishedBody) {
  EXPECT_TRUE(NamedThread().try_join());  // nothing to join
  Event assigned;
  Event tried;
  Event release;
  bool self_joined = true;
  NamedThread t;
  t = NamedThread("try-joiner", [&] {
    assigned.wait();
    self_joined = t.try_join();
    tried.set();
    release.wait();
  });
  assigned.set();
  ASSERT_TRUE(tried.wait_for(kLong));
  EXPECT_FALSE(self_joined);
  EXPECT_FALSE(t.try_join());
  EXPECT_TRUE(t.joinable());
  release.set();
  // Bounded: fails only if the finished body is never joined.
  const auto give_up = std::chrono::steady_clock::now() + kLong;
  while (!t.try_join() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(t.try_join());
}

// The ids are remembered per thread: a thread that forks is the main thread
// of the child, with the child's id, although it asked before the fork.
TEST(NamedThreadTest, AThreadThatForksIsTheMainThreadOfTheChild) {
  int status = -1;
  bool parent_main = true;
  long long parent_ident = 0;
  long long after_ident = 0;
  NamedThread t("forker", [&] {
    parent_main = is_main_thread();
    parent_ident = thread_ident();
    const pid_t pid = fork();
    if (pid == 0) {
      const bool ok = is_main_thread() && thread_ident() == static_cast<long long>(getpid());
      _exit(ok ? 0 : 1);
    }
    after_ident = thread_ident();
    if (pid > 0) waitpid(pid, &status, 0);
  });
  t.join();
  EXPECT_FALSE(parent_main);
  EXPECT_EQ(after_ident, parent_ident);  // the parent's thread keeps its id
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the forked child's thread did not see itself as main";
  EXPECT_TRUE(is_main_thread());
}

}  // namespace
}  // namespace quelvora::utils

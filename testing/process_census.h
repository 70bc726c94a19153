// What a test process holds: its open descriptors and its child processes.
// Tests of code that starts children count both before and after, so a
// leaked pipe, pidfd or unreaped child fails them. Also a scope that gives
// the test process a standard input with known content, to show that a
// child does not read it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelvora::testing {

// The entries of a directory of /proc, "." and ".." left out.
inline int count_proc_entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (!dir) throw std::runtime_error(std::string("cannot list ") + path);
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Open descriptors of this process (the one used to list them excluded).
inline int count_open_fds() { return count_proc_entries("/proc/self/fd") - 1; }

// Open pipes and process descriptors (pidfds) of this process: what child
// processes and their pipes hold. Unlike count_open_fds() it is not moved by
// the sockets and event descriptors gRPC opens for itself on its first call.
inline int count_child_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) throw std::runtime_error("cannot list /proc/self/fd");
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.rfind("pipe:", 0) == 0 || t == "anon_inode:[pidfd]") ++count;
  }
  ::closedir(dir);
  return count;
}

struct ChildInfo {
  pid_t pid;
  char state;  // 'Z' for a zombie
};

inline std::vector<ChildInfo> children() {
  std::vector<ChildInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold anything.
    const char* paren = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (paren && std::sscanf(paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
      out.push_back({static_cast<pid_t>(std::atol(e->d_name)), state});
    }
  }
  ::closedir(dir);
  return out;
}

inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  for (const ChildInfo& c : children()) pids.push_back(c.pid);
  return pids;
}

inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> pids;
  for (const ChildInfo& c : children()) {
    if (c.state == 'Z') pids.push_back(c.pid);
  }
  return pids;
}

// The size of this process's address space (VmSize), in KiB: what the
// stacks of ended threads that nobody joined keep mapped.
inline long long address_space_kib() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) throw std::runtime_error("cannot read /proc/self/status");
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmSize: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  if (kib < 0) throw std::runtime_error("no VmSize in /proc/self/status");
  return kib;
}

// Waits until the child `pid` has exited, leaving it to its owner to
// collect (it stays a zombie until then). False when it is no child.
inline bool wait_exited_uncollected(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Threads of this process that exist now (the kernel's list): an ended
// thread is not among them, whether joined or not.
inline int count_os_threads() { return count_proc_entries("/proc/self/task"); }

// Replaces this process's standard input with a pipe holding `content` (its
// writing end closed) for the scope, then restores the original.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& content) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::write(fds[1], content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("write failed");
    }
    ::close(fds[1]);
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~ScopedStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    } else {
      ::close(0);
    }
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace quelvora::testing

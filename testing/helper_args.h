// What the helper programs that tests spawn share: their "--name=value"
// options and the lines they report on standard output.
#pragma once

#include <unistd.h>

#include <map>
#include <string>

namespace quelvora::testing {

// Options "--name=value"; a bare "--name" has the empty value. Other
// arguments are ignored.
class HelperArgs {
 public:
  HelperArgs() = default;
  HelperArgs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.rfind("--", 0) != 0) continue;
      const auto eq = a.find('=');
      values_[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
          eq == std::string::npos ? "" : a.substr(eq + 1);
    }
  }
  bool has(const std::string& name) const { return values_.count(name) > 0; }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  // The value as a whole number; `fallback` when the option is absent or empty.
  int number(const std::string& name, int fallback) const {
    const std::string v = get(name);
    return v.empty() ? fallback : std::stoi(v);
  }

 private:
  std::map<std::string, std::string> values_;
};

// One line on standard output, written at once (no stdio buffer: a helper
// may end with _exit, or be killed, right after).
inline void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace quelvora::testing

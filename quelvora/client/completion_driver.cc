#include "quelvora/client/completion_driver.h"

#include <exception>

#include "quelvora/utils/logging.h"
#include "quelvora/utils/threads.h"

namespace quelvora::client {

CompletionDriver& CompletionDriver::instance() {
  // Leaked: the thread uses the queue until the process ends.
  static CompletionDriver* driver = new CompletionDriver();
  return *driver;
}

CompletionDriver::CompletionDriver() {
  quelvora::utils::NamedThread("stream-call-driver", [this] { run(); }).detach();
}

void CompletionDriver::run() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
    try {
      static_cast<CompletionTag*>(tag)->complete(ok);
    } catch (const std::exception& e) {
      // Handlers only record state; what can land here is an allocation
      // failure. The thread must go on: every call depends on it.
      quelvora::utils::logging::logger().error("Stream call event handler failed: %s", e.what());
    }
  }
}

}  // namespace quelvora::client

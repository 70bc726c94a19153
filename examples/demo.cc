// The demo: starts a local fake platform and reports where it listens.
#include <cstdio>

#include "testing/fake_platform.h"

int main() {
  quelvora::testing::FakePlatform platform;
  platform.start();
  std::printf("Fake platform listening on %s\n", platform.address().c_str());
  platform.stop();
  std::printf("Fake platform stopped.\n");
  return 0;
}

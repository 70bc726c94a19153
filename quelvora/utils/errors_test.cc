/*
 * Checks the traceback text. A nested chain gives one line per level, outermost first, with
 * namespaces dropped. A standard exception keeps its std:: prefix. KeyboardInterrupt gets its
 * fixed line, and a null pointer gives empty text.
 */
#include "quelvora/utils/errors.h"

#include <gtest/gtest.h>

namespace quelvora {
namespace {

TEST(FormatExceptionTest, OneLinePerLevelOfANestedChain) {
  std::exception_ptr caught;
  try {
    try {
      throw RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    } catch (...) {
      std::throw_with_nested(ValueError("Cannot invoke RPC: Channel closed!"));
    }
  } catch (...) {
    caught = std::current_exception();
  }
  EXPECT_EQ(format_exception(caught),
            "ValueError: Cannot invoke RPC: Channel closed!\n"
            "RpcError: DEADLINE_EXCEEDED: Deadline Exceeded\n");
  EXPECT_EQ(format_exception(std::make_exception_ptr(std::out_of_range("x"))),
            "std::out_of_range: x\n");
  EXPECT_EQ(format_exception(std::make_exception_ptr(KeyboardInterrupt{})), "KeyboardInterrupt\n");
  EXPECT_EQ(format_exception(nullptr), "");
}

}  // namespace
}  // namespace quelvora

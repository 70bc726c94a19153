/*
 * Turns gRPC status codes and exceptions into text. RpcError builds its what() from
 * status_code_name plus the details. format_exception walks an exception and any
 * std::nested_exception chain under it, writing one "Kind: what" line per level. Each kind is the
 * object's demangled dynamic type, shortened by short_kind.
 */
#include "quelvora/utils/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quelvora {

const char* status_code_name(grpc::StatusCode code) noexcept {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    default: return "UNKNOWN_CODE";
  }
}

// The base is initialised first, so details is read there before the member initialiser moves it:
// DEADLINE_EXCEEDED with "Deadline Exceeded" gives what() "DEADLINE_EXCEEDED: Deadline Exceeded"
// and details() "Deadline Exceeded".
RpcError::RpcError(grpc::StatusCode code, std::string details)
    : Error(std::string(status_code_name(code)) + ": " + details),
      code_(code),
      details_(std::move(details)) {}

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle hands back a malloc'd buffer, released here with std::free. On failure status
  // is non-zero and the mangled name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// Drops this system's namespaces (the SDK's and the runner's) so kinds read
// "ValueError", "RpcError", "UserError"; an error thrown with
// std::throw_with_nested reads as the error itself.
std::string short_kind(std::string name) {
  const std::string nested = "std::_Nested_exception<";
  // Takes the inner type: "std::_Nested_exception<quelvora::ValueError>" loses the prefix and the
  // final '>' and becomes "quelvora::ValueError".
  if (name.rfind(nested, 0) == 0 && name.back() == '>') {
    name = name.substr(nested.size(), name.size() - nested.size() - 1);
  }
  // Longer prefixes come first, so "quelvora::utils::X" loses all of "quelvora::utils::". Only the
  // first match is removed.
  for (const char* prefix : {"quelvora::utils::", "quelvora::", "quelvora_protocol::utils::",
                             "quelvora_protocol::"}) {
    const std::string p(prefix);
    if (name.rfind(p, 0) == 0) return name.substr(p.size());
  }
  return name;
}

void render(std::exception_ptr e, std::string& out, int depth) {
  // A null pointer renders nothing. The depth cap stops after 33 levels.
  if (!e || depth > 32) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out += exception_kind(ex);
    out += ": ";
    out += ex.what();
    out += "\n";
    // A null nested_ptr ends the chain through the null check on entry.
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&ex)) {
      render(nested->nested_ptr(), out, depth + 1);
    }
  } catch (const KeyboardInterrupt&) {
    out += "KeyboardInterrupt\n";
  } catch (...) {
    out += "UnknownError: unknown error\n";
  }
}

}  // namespace

std::string exception_kind(const std::exception& e) {
  return short_kind(demangle(typeid(e).name()));
}

std::string format_exception(std::exception_ptr e) {
  std::string out;
  render(e, out, 0);
  return out;
}

}  // namespace quelvora

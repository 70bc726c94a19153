// The error kinds of the client SDK stand-in and of the runtime built on it.
//
// Ordinary failures derive from quelvora::Error (itself a
// std::runtime_error), so "catch (const std::exception&)" handles any ordinary
// failure, model code's own exceptions included. What is not an ordinary
// failure (an interrupt of the main thread, an orderly exit request) never
// derives from std::exception and passes through such handlers.
//
// format_exception() renders an exception as this system's "traceback": one
// line "Kind: what" per level of a std::nested_exception chain, outermost
// first, each ending in "\n". Code that looks for a text "in the traceback"
// searches this whole string, chained levels included.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <grpcpp/support/status_code_enum.h>

namespace quelvora {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

class RuntimeError : public Error {
 public:
  using Error::Error;
};

class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class AssertionError : public Error {
 public:
  using Error::Error;
};

class AttributeError : public Error {
 public:
  using Error::Error;
};

class TypeError : public Error {
 public:
  using Error::Error;
};

class IndexError : public Error {
 public:
  using Error::Error;
};

class OSError : public Error {
 public:
  using Error::Error;
};

class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

class TimeoutError : public Error {
 public:
  using Error::Error;
};

// A failed gRPC call: its status code and details text. what() reads
// "<CODE_NAME>: <details>".
class RpcError : public Error {
 public:
  RpcError(grpc::StatusCode code, std::string details);
  grpc::StatusCode code() const noexcept { return code_; }
  const std::string& details() const noexcept { return details_; }

 private:
  grpc::StatusCode code_;
  std::string details_;
};

// The name gRPC gives a status code ("UNAVAILABLE", "DEADLINE_EXCEEDED", ...).
const char* status_code_name(grpc::StatusCode code) noexcept;

// Raised on the main thread when SIGINT asks it to stop what it is doing.
// Deliberately not a std::exception.
struct KeyboardInterrupt {};

// "Kind: what\n" per nesting level, outermost first. Kind is the demangled
// dynamic type of the exception, without this system's namespaces. Non-std exceptions render as
// "KeyboardInterrupt" or "UnknownError: unknown error".
std::string format_exception(std::exception_ptr e);

// The demangled dynamic type name of an exception object.
std::string exception_kind(const std::exception& e);

}  // namespace quelvora

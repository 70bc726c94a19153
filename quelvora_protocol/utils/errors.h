// The error kinds of the runner: those of quelvora/utils/errors.h, which the
// client SDK stand-in throws too, under the runner's names. They are the same
// types (quelvora_protocol::ValueError is quelvora::ValueError), so a handler
// written against either name catches both.
#pragma once

#include "quelvora/utils/errors.h"

namespace quelvora_protocol {

using quelvora::AssertionError;
using quelvora::AttributeError;
using quelvora::Error;
using quelvora::exception_kind;
using quelvora::FileNotFoundError;
using quelvora::format_exception;
using quelvora::IndexError;
using quelvora::KeyboardInterrupt;
using quelvora::NotImplementedError;
using quelvora::OSError;
using quelvora::RpcError;
using quelvora::RuntimeError;
using quelvora::status_code_name;
using quelvora::TimeoutError;
using quelvora::TypeError;
using quelvora::ValueError;

}  // namespace quelvora_protocol

// The package interface of the runner library: what a model author's program
// includes. Its public names are exactly these four, all in namespace
// quelvora_protocol:
//   BaseRunner                    the class to subclass (quelvora_protocol/base_runner.h)
//   get_item_id()                 the id of the work item the calling thread serves, or none
//   register_item_abort_callback  installs the function that aborts an item by its id
//   shutdown_abort_executor()     shuts the abort pool down without waiting
// Everything else is reached through the header that holds it (the health
// probes in utils/health.h, the gRPC server wrapper in utils/grpc_server.h, the
// stream wrappers in utils/buffered_stream.h, the timing constants in
// utils/constants.h); including this header does not pull in the gRPC server
// wrapper.
#pragma once

#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/cancellation.h"

// BaseRunner: construction, stub refresh, the base model operations,
// admission and the runner's description.
#include "quelvora_protocol/base_runner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstdlib>
#include <ostream>
#include <sstream>

#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/runner_settings.h"
#include "quelvora_protocol/utils/env.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Returns nullopt only when the variable is unset. A variable that is set but empty comes back as
// an empty string, so a caller can tell the two apart.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Sets field `name` of `msg` from an extra named argument, as a keyword
// argument of a message constructor would: an unknown name is a value error,
// a value of the wrong type a type error.
void set_field(Message& msg, const std::string& name, const RunnerFieldValue& value) {
  // The field is looked up by name on the message's own descriptor. An unknown name throws before
  // `msg` is touched, so a bad keyword leaves the message unchanged.
  const auto* desc = msg.GetDescriptor();
  const FieldDescriptor* field = desc->FindFieldByName(name);
  if (!field) {
    throw ValueError("Protocol message " + desc->name() + " has no \"" + name + "\" field.");
  }
  const Reflection* refl = msg.GetReflection();
  auto type_error = [&](const char* got) {
    return TypeError(std::string("bad argument type for field ") + desc->name() + "." + name +
                     ": " + got + " given, " + field->cpp_type_name() + " expected");
  };
  // A repeated field takes only a vector of strings, and only when its element type is string. Any
  // other pairing is a type error whose text says whether a list or a single value arrived, so a
  // list given for a repeated int field also reports "list of texts".
  if (field->is_repeated()) {
    const auto* list = std::get_if<std::vector<std::string>>(&value);
    if (!list || field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
      throw type_error(list ? "list of texts" : "single value");
    }
    // The field is cleared first so that the list replaces earlier entries instead of appending to
    // them. An empty list leaves the field empty.
    refl->ClearField(&msg, field);
    for (const auto& s : *list) refl->AddString(&msg, field, s);
    return;
  }
  // The visit dispatches on the alternative the variant holds. Each matching case sets the field
  // and returns; every mismatch breaks out of the switch and reaches the shared type error at the
  // end of the lambda.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        switch (field->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            if constexpr (std::is_same_v<V, std::string>) {
              refl->SetString(&msg, field, v);
              return;
            } else if constexpr (std::is_same_v<V, const char*>) {
              // A null `const char*` is stored as an empty string instead of being dereferenced.
              refl->SetString(&msg, field, v ? std::string(v) : std::string());
              return;
            }
            break;
          case FieldDescriptor::CPPTYPE_INT32:
          case FieldDescriptor::CPPTYPE_INT64:
          case FieldDescriptor::CPPTYPE_UINT32:
          case FieldDescriptor::CPPTYPE_UINT64:
            // Both integer alternatives widen to long long and are then checked against the target
            // width. For example, 3000000000 throws ValueError for an int32 field, but it fits a
            // uint32 field, whose limit is 4294967295.
            if constexpr (std::is_same_v<V, long long> || std::is_same_v<V, int>) {
              const long long x = v;
              switch (field->cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32:
                  if (x < INT32_MIN || x > INT32_MAX) throw ValueError("Value out of range: " + std::to_string(x));
                  refl->SetInt32(&msg, field, static_cast<int32_t>(x));
                  return;
                case FieldDescriptor::CPPTYPE_INT64:
                  refl->SetInt64(&msg, field, x);
                  return;
                case FieldDescriptor::CPPTYPE_UINT32:
                  if (x < 0 || x > UINT32_MAX) throw ValueError("Value out of range: " + std::to_string(x));
                  refl->SetUInt32(&msg, field, static_cast<uint32_t>(x));
                  return;
                // Only the uint64 case reaches here. Only negatives are rejected, because every
                // non-negative long long fits in 64 unsigned bits.
                default:
                  if (x < 0) throw ValueError("Value out of range: " + std::to_string(x));
                  refl->SetUInt64(&msg, field, static_cast<uint64_t>(x));
                  return;
              }
            }
            break;
          case FieldDescriptor::CPPTYPE_DOUBLE:
          case FieldDescriptor::CPPTYPE_FLOAT:
            // Real-number fields also accept integers, converted to double. A float field then
            // narrows that double, so large or precise values can lose digits.
            if constexpr (std::is_same_v<V, double> || std::is_same_v<V, long long> ||
                          std::is_same_v<V, int>) {
              const double x = static_cast<double>(v);
              if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
                refl->SetDouble(&msg, field, x);
              } else {
                refl->SetFloat(&msg, field, static_cast<float>(x));
              }
              return;
            }
            break;
          case FieldDescriptor::CPPTYPE_BOOL:
            // A bool field takes only a bool alternative, so an integer 1 given for it is a type
            // error, not true.
            if constexpr (std::is_same_v<V, bool>) {
              refl->SetBool(&msg, field, v);
              return;
            }
            break;
          default:
            break;
        }
        // The error names the kind of value given. A `const char*` is reported as "text", the same
        // as std::string.
        throw type_error(std::is_same_v<V, bool>                              ? "bool"
                         : std::is_same_v<V, double>                          ? "real number"
                         : (std::is_same_v<V, long long> || std::is_same_v<V, int>) ? "integer"
                         : std::is_same_v<V, std::vector<std::string>>        ? "list of texts"
                                                                              : "text");
      },
      value);
}

// The text form of one field value: texts unchanged, numbers in decimal,
// booleans True/False, messages in their one-line text form, lists as
// [a, b].
std::string scalar_text(const Message& msg, const FieldDescriptor* f, int index) {
  const Reflection* r = msg.GetReflection();
  // An index of -1 marks a singular field. A non-negative index reads that element of a repeated
  // field, as `field_text` passes it.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return utils::shortest_real(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return utils::shortest_real(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)) ? "True" : "False";
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enum values print by their value name, not their number.
      return (rep ? r->GetRepeatedEnum(msg, f, index) : r->GetEnum(msg, f))->name();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A nested message prints in its single-line text form, so a value never breaks a line of
      // `to_string`.
      return (rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f)).ShortDebugString();
  }
  return {};
}

// A repeated field prints as its elements joined by ", " inside brackets. For example, texts x and
// y give "[x, y]", and an empty field gives "[]".
std::string field_text(const Message& msg, const FieldDescriptor* f) {
  if (!f->is_repeated()) return scalar_text(msg, f, -1);
  std::string out = "[";
  const int n = msg.GetReflection()->FieldSize(msg, f);
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += scalar_text(msg, f, i);
  }
  return out + "]";
}

}  // namespace

// `timing` is set in the initialiser list, before the body runs, because the last step,
// `_update_stub`, reads `timing.stub_refresh_timeout`.
BaseRunner::BaseRunner(BaseRunnerOptions options) : timing(utils::RunnerTiming::defaults()) {
  // The library's settings load at its first use; a failed load fails here.
  runner_settings();

  // 1. The user id.
  std::string resolved_user_id = options.user_id.value_or("");
  // An empty `user_id` option counts as absent, and so does an empty QUELVORA_USER_ID. When both
  // are empty, construction throws UserError.
  if (resolved_user_id.empty()) resolved_user_id = getenv_opt("QUELVORA_USER_ID").value_or("");
  if (resolved_user_id.empty()) {
    throw UserError(
        "Set QUELVORA_USER_ID as environment variables or pass user_id as input arguments");
  }

  // 2. Identity.
  runner_id = options.runner_id;
  nodepool_id = options.nodepool_id;
  compute_cluster_id = options.compute_cluster_id;
  user_id = resolved_user_id;
  logger = &quelvora::utils::logging::logger();

  // 3. The description. A given "id" keeps its place and takes the runner id.
  for (auto& [name, value] : options.kwargs) kwargs.set(name, value);
  kwargs.set("id", runner_id);
  // Each named argument is applied to `runner_info` in the map's order, with "id" already holding
  // `runner_id`. The first unknown name, or the first value of the wrong type, throws and ends
  // construction.
  for (const auto& [name, value] : kwargs) set_field(runner_info, name, value);

  // 4, 5. Work loops and the input bound. An explicit batch size below 1
  // would leave every item with inputs waiting for ever on the semaphore.
  num_parallel_polls = options.num_parallel_polls;
  // By default the input bound equals the number of loops; for example, 4 polls give 4 permits.
  max_batch_inputs = num_parallel_polls;
  if (auto v = getenv_opt("QUELVORA_MAX_BATCH_SIZE")) {
    max_batch_inputs = utils::parse_int_strict(*v);
    // Only the environment value is checked here. The default taken from `num_parallel_polls` is
    // used as it is.
    if (max_batch_inputs < 1) {
      throw ValueError("QUELVORA_MAX_BATCH_SIZE must be a whole number of at least 1, not '" + *v +
                       "'");
    }
  }
  // The semaphore is created only after the bound is final, so its permit count always equals
  // `max_batch_inputs`.
  input_semaphore = std::make_unique<MultiAcquireSemaphore>(max_batch_inputs);

  // 7. The connection-error budget.
  max_conn_error_interval_sec = utils::MAX_CONN_ERROR_INTERVAL_SEC;
  // When the variable is set, its value replaces the default interval.
  if (auto v = getenv_opt("MAX_CONN_ERROR_INTERVAL_SEC")) {
    max_conn_error_interval_sec = utils::parse_int_strict(*v);
  }
  {
    // The error-budget clock starts at construction, so the first interval is measured from now,
    // not from the first connection.
    std::lock_guard<std::mutex> lock(_error_lock);
    _last_successful_conn_time = std::chrono::steady_clock::now();
    _conn_error_count = 0;
  }

  // 8. The replica id: any value of the variable, the empty one included.
  runner_replica_id = getenv_opt("QUELVORA_RUNNER_REPLICA_ID").value_or(utils::uuid4_hex());

  // 9. The health flags.
  HealthProbeRequestHandler::is_alive = false;
  HealthProbeRequestHandler::is_ready = false;
  HealthProbeRequestHandler::is_startup = false;

  // 10, 11. SIGTERM target (main thread only) and process-exit hook.
  hooks_ = install_hooks();

  // 12. The client SDK base.
  init_client(user_id, "", options.base_url, options.pat, options.token);

  // 13, 14. The first stub.
  stub_factory_ = options.stub_factory ? std::move(options.stub_factory)
                                       : StubFactory([this] { return auth_helper.get_stub_and_channel(); });
  // When no task factory is given, auto-annotation work items become `AutoAnnotationTask`
  // instances.
  task_factory_ = options.task_factory
                      ? std::move(options.task_factory)
                      : RunnerTaskFactory([](const std::string& item_id,
                                             const api::AutoAnnotationRequest& request,
                                             BaseRunner& runner, const std::string& base_url) {
                          return AutoAnnotationTask::create(item_id, request, runner, base_url);
                        });
  // Passing nullptr skips the stale-stub check, so a refresh is always attempted. `_update_stub`
  // does not throw, so if this first attempt fails or times out, `stub_` stays null and
  // construction still completes.
  _update_stub(nullptr);
}

BaseRunner::~BaseRunner() {
  // The hooks are reset in the body so that SIGTERM and the exit hook are unregistered before the
  // destructor body ends.
  hooks_.reset();  // no SIGTERM or exit hook may reach this object any more
}

std::shared_ptr<quelvora::client::Stub> BaseRunner::stub() const {
  // Returns a copy of the shared pointer taken under the lock. The caller then keeps its stub
  // alive even if a refresh replaces it meanwhile.
  std::lock_guard<std::mutex> lock(stub_mu_);
  return stub_;
}

std::shared_ptr<grpc::Channel> BaseRunner::channel() const {
  std::lock_guard<std::mutex> lock(stub_mu_);
  return channel_;
}

std::shared_ptr<utils::ThreadPoolExecutor> BaseRunner::pool() const {
  std::lock_guard<std::mutex> lock(pool_mu_);
  return pool_;
}

void BaseRunner::_update_stub(std::shared_ptr<quelvora::client::Stub> current_active_stub) {
  // Another loop already replaced the stub this caller failed on.
  if (current_active_stub && current_active_stub != stub()) return;
  std::lock_guard<std::mutex> refresh_lock(_stub_update_lock);
  // The check is repeated under the refresh lock, because the stub may have been replaced while
  // this thread waited for the lock.
  if (current_active_stub && current_active_stub != stub()) return;

  enum class Outcome { ok, timed_out, failed } outcome = Outcome::failed;
  std::exception_ptr failure;
  {
    // At most one factory call runs at a time: the pool's shutdown below waits
    // for it even after the wait for its result gave up.
    utils::ThreadPoolExecutor pool(1, "stub-refresh");
    try {
      StubFactory factory = stub_factory_;
      // The pooled call runs its own copy of the factory.
      auto future = pool.submit([factory] { return factory(); });
      // On timeout the result is never read, and the stub and channel stay as they were.
      if (!future.wait_for(timing.stub_refresh_timeout)) {
        outcome = Outcome::timed_out;
      } else {
        // `result()` rethrows an exception from the factory, which the handler below records as
        // the failure.
        auto [new_stub, new_channel] = future.result();
        {
          std::lock_guard<std::mutex> lock(stub_mu_);
          stub_ = std::move(new_stub);
          channel_ = std::move(new_channel);
        }
        {
          std::lock_guard<std::mutex> lock(_error_lock);
          // A new stub resets the error count and the success time, so the connection-error budget
          // starts over.
          _conn_error_count = 0;
          _last_successful_conn_time = std::chrono::steady_clock::now();
        }
        logger->info("Successfully created new gRPC channel.");
        outcome = Outcome::ok;
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // The shutdown waits, so a factory call that timed out still holds this method until it
    // returns. The one-thread pool then ends with the scope.
    pool.shutdown(/*wait=*/true);
  }
  if (outcome == Outcome::timed_out) {
    logger->warning("Timed out creating new gRPC channel after %d seconds.",
                    static_cast<long long>(timing.stub_refresh_timeout.count()));
  } else if (failure) {
    // The failure is formatted first, then rethrown and caught, so both log calls below run inside
    // a handler for it.
    const std::string traceback = format_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception&) {
      // A failure whose text contains the runtime's executor-shutdown marker also sets `is_stop`.
      // Other failures are only logged.
      if (traceback.find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string::npos) {
        logger->exception("Failed to create new gRPC channel due to interpreter shutdown");
        is_stop = true;
      } else {
        logger->exception("Failed to create new gRPC channel");
      }
    }
  }
}

// ------------------------------------------------------- model operations

api::RunnerItemOutput BaseRunner::get_runner_item_output_for_status(const api::Status&) {
  throw NotImplementedError("set_runner_item_output_status() not implemented in base class.");
}

api::RunnerItemOutput BaseRunner::runner_item_predict(const api::RunnerItem&) {
  throw NotImplementedError("runner_item_predict() not implemented");
}

// The body has no `co_yield`, so it is not a coroutine, and the throw happens at the call, not at
// the generator's first resumption.
Generator<api::RunnerItemOutput> BaseRunner::runner_item_generate(api::RunnerItem) {
  throw NotImplementedError("runner_item_generate() not implemented");
}

Generator<api::RunnerItemOutput> BaseRunner::runner_item_stream(Generator<api::RunnerItem>) {
  throw NotImplementedError("runner_item_stream() not implemented");
}

// -------------------------------------------------------------- admission

double BaseRunner::admission_control_backoff() const { return timing.time_before_retry.count(); }

bool BaseRunner::check_admission() {
  // Without the health server, admission is always granted; with it, admission follows the
  // readiness flag.
  if (!utils::is_server_running()) return true;
  return HealthProbeRequestHandler::is_ready.load();
}

std::string BaseRunner::_task_runner_item_ids() {
  std::lock_guard<std::mutex> lock(auto_annotation_tasks_lock);
  std::string ids;
  for (const auto& [task_id, task] : auto_annotation_tasks) {
    // Finished tasks are skipped. For example, a running task for item 7 and a done task give
    // "task runner item ids: 7".
    if (task->is_done()) continue;
    if (!ids.empty()) ids += ", ";
    ids += task->item_id();
  }
  return ids.empty() ? std::string() : "task runner item ids: " + ids;
}

void BaseRunner::_join_ended_task_threads() {
  std::lock_guard<std::mutex> lock(auto_annotation_tasks_lock);
  for (const auto& [task_id, task] : auto_annotation_tasks) task->join_ended_threads();
  // Only the removed tasks that hold no thread are let go. Both steps run under the task lock.
  std::erase_if(_removed_tasks, [](const auto& task) { return task->holds_no_thread(); });
}

void BaseRunner::_keep_removed_task(std::shared_ptr<RunnerTask> task) {
  // Kept tasks are pruned before the new one is added, so the list shrinks even when `task` itself
  // is kept.
  std::erase_if(_removed_tasks, [](const auto& kept) { return kept->holds_no_thread(); });
  if (!task->holds_no_thread()) _removed_tasks.push_back(std::move(task));
}

// ------------------------------------------------------------ description

bool BaseRunner::has_runner_attr(const std::string& name) const {
  // Returns true for any field of the `Runner` message, whether or not it is set.
  return runner_info.GetDescriptor()->FindFieldByName(name) != nullptr;
}

std::string BaseRunner::runner_attr(const std::string& name) const {
  const FieldDescriptor* f = runner_info.GetDescriptor()->FindFieldByName(name);
  if (!f) throw AttributeError("'Runner' object has no attribute '" + name + "'");
  // A field that was never set prints its default value, for example 0 or an empty text.
  return field_text(runner_info, f);
}

std::string BaseRunner::to_string() const {
  std::string entries;
  for (const auto& [name, value] : kwargs) {
    const FieldDescriptor* f = runner_info.GetDescriptor()->FindFieldByName(name);
    // Names that are not fields of the message are skipped.
    if (!f) continue;
    if (!entries.empty()) entries += ", ";
    entries += name + "=" + field_text(runner_info, f);
  }
  // For example, the arguments description "m" and id "r1" give "Runner Details: \ndescription=m,
  // id=r1\n".
  return "Runner Details: \n" + entries + "\n";
}

std::ostream& operator<<(std::ostream& os, const BaseRunner& runner) {
  return os << runner.to_string();
}

}  // namespace quelvora_protocol

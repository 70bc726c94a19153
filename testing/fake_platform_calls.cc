// The ProcessRunnerItems calls of FakePlatform: reactions, the per-call
// driver that runs default and scripted calls, and the control calls.
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "testing/fake_platform_impl.h"

namespace quelvora::testing {

using namespace fake_platform_detail;

// ------------------------------------------------------------------ calls

FakePlatform::Impl::CallReactor* FakePlatform::Impl::new_call(grpc::CallbackServerContext* ctx) {
  auto st = std::make_shared<CallState>();
  st->ctx = ctx;
  for (const auto& [k, v] : ctx->client_metadata()) {
    st->rec.client_metadata.emplace_back(std::string(k.data(), k.size()),
                                         std::string(v.data(), v.size()));
  }
  auto* reactor = new CallReactor(shared_from_this(), st, ctx);
  std::lock_guard lk(mu_);
  st->reactor = reactor;
  st->rec.seq = ++call_seq_;
  st->rec.started = Clock::now();
  calls_.push_back(st);
  live_calls_.push_back(st);
  trace("call %llu opened", static_cast<unsigned long long>(st->rec.seq));
  auto exited = std::make_shared<bool>(false);
  spawn(exited, [this, st] { drive(st); });
  bump(*st);
  return reactor;
}

bool FakePlatform::Impl::on_message(const std::shared_ptr<CallState>& st,
                                    std::shared_ptr<const Req> msg) {
  std::lock_guard lk(mu_);
  if (!st->first_seen) {
    st->first_seen = true;
    st->rec.kind =
        msg->runner_id().rfind(kControlPrefix, 0) == 0 ? CallKind::control : CallKind::work;
  }
  ++st->rec.message_count;
  const std::string& item_id = msg->runner_item_id();
  if (!item_id.empty()) {
    if (st->answered_items.insert(item_id).second && options_.item_observer) {
      options_.item_observer(ItemEvent::output_received, item_id, Clock::now());
    }
    ++output_counts_[item_id];
    if (options_.record_messages) outputs_[item_id].push_back(msg);
  }
  if (options_.record_messages) st->messages.push_back(std::move(msg));
  trace("call %llu: client message %zu (item '%s')", static_cast<unsigned long long>(st->rec.seq),
        st->rec.message_count, item_id.c_str());
  bump(*st);
  if (options_.read_pace.count() <= 0) return true;
  paced_reads_.emplace_back(Clock::now() + options_.read_pace, st);
  pacer_cv_.notify_all();
  return false;
}

void FakePlatform::Impl::pace_reads() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (paced_reads_.empty()) {
      pacer_cv_.wait(lk);
      continue;
    }
    const auto due = paced_reads_.front().first;
    if (Clock::now() < due) {
      pacer_cv_.wait_until(lk, due);
      continue;
    }
    std::shared_ptr<CallState> st = std::move(paced_reads_.front().second);
    paced_reads_.pop_front();
    // A finished call reads nothing more; end_call() waits for a restart in
    // progress, so the reactor stays valid until resume_read() returned.
    if (st->finish_called || st->done || !st->reactor) continue;
    st->read_restarting = true;
    CallReactor* reactor = st->reactor;
    lk.unlock();
    reactor->resume_read();
    lk.lock();
    st->read_restarting = false;
    bump(*st);
  }
  paced_reads_.clear();
}

void FakePlatform::Impl::on_read_end(const std::shared_ptr<CallState>& st, bool cancelled) {
  std::lock_guard lk(mu_);
  st->read_ended = true;
  if (cancelled) {
    st->cancelled = true;
    if (!stopping_ && !st->finish_called) st->rec.cancelled_by_client = true;
  } else if (!st->finish_called) {
    st->rec.half_closed = true;
  }
  trace("call %llu: read side ended (%s)", static_cast<unsigned long long>(st->rec.seq),
        cancelled ? "cancelled" : "half-close");
  bump(*st);
}

const Resp* FakePlatform::Impl::on_write_done(const std::shared_ptr<CallState>& st, bool ok) {
  std::lock_guard lk(mu_);
  if (ok) {
    st->rec.responses.push_back(std::move(st->write_queue.front()));
  } else {
    st->write_failed = true;
  }
  st->write_queue.pop_front();
  ++st->writes_completed;
  const Resp* next = nullptr;
  if (st->write_queue.empty()) {
    st->write_in_flight = false;
  } else {
    next = &st->write_queue.front();
  }
  bump(*st);
  return next;
}

void FakePlatform::Impl::on_metadata_done(const std::shared_ptr<CallState>& st, bool ok) {
  std::lock_guard lk(mu_);
  st->metadata_in_flight = false;
  if (!ok) st->write_failed = true;
  bump(*st);
}

void FakePlatform::Impl::on_cancel(const std::shared_ptr<CallState>& st) {
  std::lock_guard lk(mu_);
  st->cancelled = true;
  if (!stopping_ && !st->finish_called) st->rec.cancelled_by_client = true;
  trace("call %llu: cancelled", static_cast<unsigned long long>(st->rec.seq));
  bump(*st);
}

void FakePlatform::Impl::on_done(const std::shared_ptr<CallState>& st) {
  std::lock_guard lk(mu_);
  st->done = true;
  st->rec.done = true;
  st->reactor = nullptr;
  st->ctx = nullptr;
  if (!options_.keep_call_records) {
    // Only calls in progress are left, so this search is short.
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (*it == st) {
        calls_.erase(it);
        break;
      }
    }
  }
  bump(*st);
}

std::uint64_t FakePlatform::Impl::queue_write(CallState& st, Resp resp, const Resp** first) {
  *first = nullptr;
  if (st.finish_called || st.done || !st.reactor) return 0;
  st.write_queue.push_back(std::move(resp));
  const std::uint64_t ticket = ++st.writes_enqueued;
  if (!st.write_in_flight) {
    st.write_in_flight = true;
    *first = &st.write_queue.front();
  }
  return ticket;
}

bool FakePlatform::Impl::wait_write(std::unique_lock<std::mutex>& lk, CallState& st,
                                    std::uint64_t ticket) {
  // A cancelled or shut-down call completes its writes with ok=false, so this
  // wait needs no other way out.
  st.cv.wait(lk, [&] { return st.writes_completed >= ticket || st.done; });
  return !st.write_failed && st.writes_completed >= ticket;
}

bool FakePlatform::Impl::send_metadata(std::unique_lock<std::mutex>& lk,
                                       const std::shared_ptr<CallState>& st,
                                       const MetadataPairs& pairs) {
  if (st->metadata_sent) return true;
  if (interrupted(*st) || st->finish_called) return false;
  st->metadata_sent = true;
  st->metadata_in_flight = true;
  for (const auto& [k, v] : pairs) {
    if (k == kReqIdKey) st->rec.req_id = v;
  }
  CallReactor* reactor = st->reactor;
  grpc::CallbackServerContext* ctx = st->ctx;
  lk.unlock();
  // Only the driver touches the initial metadata, and only before it is sent.
  for (const auto& [k, v] : pairs) ctx->AddInitialMetadata(k, v);
  reactor->StartSendInitialMetadata();
  lk.lock();
  st->cv.wait(lk, [&] { return !st->metadata_in_flight || st->done; });
  return !st->write_failed;
}

void FakePlatform::Impl::attach_metadata(const std::shared_ptr<CallState>& st,
                                         const MetadataPairs& pairs) {
  if (st->metadata_sent || interrupted(*st) || st->finish_called) return;
  st->metadata_sent = true;
  for (const auto& [k, v] : pairs) {
    if (k == kReqIdKey) st->rec.req_id = v;
    // Only the driver touches the initial metadata, and only before it is sent.
    st->ctx->AddInitialMetadata(k, v);
  }
}

bool FakePlatform::Impl::respond(std::unique_lock<std::mutex>& lk,
                                 const std::shared_ptr<CallState>& st, Resp resp, bool auto_md) {
  if (interrupted(*st)) return false;
  if (!st->metadata_sent && auto_md) attach_metadata(st, {{kReqIdKey, fresh_req_id()}});
  const Resp* first = nullptr;
  const std::uint64_t ticket = queue_write(*st, std::move(resp), &first);
  if (ticket == 0) return false;
  if (first) {
    CallReactor* reactor = st->reactor;
    lk.unlock();
    reactor->StartWrite(first);
    lk.lock();
  }
  return wait_write(lk, *st, ticket);
}

std::optional<RpcStatus> FakePlatform::Impl::serve_unit(std::unique_lock<std::mutex>& lk,
                                                        const std::shared_ptr<CallState>& st,
                                                        WorkUnit unit, bool auto_md) {
  st->rec.item_id = unit.item.id();
  if (options_.reoffer_unanswered) st->taken_units.push_back(unit);
  trace("call %llu: serving item '%s'", static_cast<unsigned long long>(st->rec.seq),
        unit.item.id().c_str());
  bump(*st);
  if (!st->metadata_sent && auto_md) {
    MetadataPairs pairs;
    if (!unit.no_initial_metadata)
      pairs.emplace_back(kReqIdKey, unit.req_id.value_or(fresh_req_id()));
    pairs.insert(pairs.end(), unit.extra_initial_metadata.begin(),
                 unit.extra_initial_metadata.end());
    // The metadata goes out with the item, in one packet.
    if (!pairs.empty()) attach_metadata(st, pairs);
  }
  Resp first = status_response(api::SUCCESS);
  *first.add_runner_items() = unit.item;
  if (options_.item_observer) {
    options_.item_observer(ItemEvent::handed_out, unit.item.id(), Clock::now());
  }
  // No automatic metadata past this point: the unit decided above.
  if (!respond(lk, st, std::move(first), false)) return unit.final_status;
  for (auto& f : unit.followups) {
    if (f.delay.count() > 0) {
      st->cv.wait_until(lk, Clock::now() + f.delay, [&] { return interrupted(*st); });
    }
    st->cv.wait(lk, [&] {
      return st->rec.message_count >= f.after_client_messages || st->read_ended || interrupted(*st);
    });
    if (!respond(lk, st, std::move(f.response), false)) return unit.final_status;
  }
  if (unit.send_stream_end) respond(lk, st, status_response(api::RUNNER_STREAM_END), false);
  return unit.final_status;
}

std::optional<RpcStatus> FakePlatform::Impl::take_work(std::unique_lock<std::mutex>& lk,
                                                       const std::shared_ptr<CallState>& st,
                                                       bool auto_md) {
  auto ready = [&] { return !work_.empty() || st->read_ended || interrupted(*st); };
  if (options_.idle_poll_timeout.count() > 0) {
    st->cv.wait_until(lk, Clock::now() + options_.idle_poll_timeout, ready);
  } else {
    st->cv.wait(lk, ready);
  }
  if (interrupted(*st) || st->read_ended) return std::nullopt;
  if (!work_.empty()) {
    WorkUnit unit = std::move(work_.front());
    work_.pop_front();
    return serve_unit(lk, st, std::move(unit), auto_md);
  }
  trace("call %llu: no work", static_cast<unsigned long long>(st->rec.seq));
  respond(lk, st, status_response(api::SUCCESS), auto_md);
  return std::nullopt;
}

RpcStatus FakePlatform::Impl::interrupt_status(const CallState& st) const {
  if (st.cancelled) return RpcStatus{grpc::StatusCode::CANCELLED, "cancelled by the client"};
  return RpcStatus{grpc::StatusCode::UNAVAILABLE, "fake platform stopped"};
}

void FakePlatform::Impl::end_call(std::unique_lock<std::mutex>& lk,
                                  const std::shared_ptr<CallState>& st, RpcStatus status) {
  if (st->finish_called) return;
  // Let queued writes (and the metadata) complete first: what was queued is
  // meant to reach the client before the status, and the reactor must not be
  // finished while another thread may still start a write on it.
  st->cv.wait(lk, [&] {
    return (!st->write_in_flight && !st->metadata_in_flight && !st->read_restarting) || st->done;
  });
  if (st->done) return;
  st->finish_called = true;
  st->rec.final_status = status;
  st->rec.ended = Clock::now();
  if (options_.reoffer_unanswered && st->rec.kind == CallKind::work) {
    for (auto it = st->taken_units.rbegin(); it != st->taken_units.rend(); ++it) {
      if (!st->answered_items.count(it->item.id()) && !cancelled_items_.count(it->item.id())) {
        work_.push_front(*it);
        st->rec.reoffered = true;
      }
    }
  }
  trace("call %llu: finish %d '%s'", static_cast<unsigned long long>(st->rec.seq),
        static_cast<int>(status.code), status.details.c_str());
  if (st->rec.reoffered) {
    bump();  // the work queue changed
  } else {
    bump(*st);
  }
  CallReactor* reactor = st->reactor;
  lk.unlock();
  reactor->Finish(to_grpc(status));
  lk.lock();
}

void FakePlatform::Impl::end_default(std::unique_lock<std::mutex>& lk,
                                     const std::shared_ptr<CallState>& st,
                                     std::optional<RpcStatus> final_status) {
  st->cv.wait(lk, [&] { return st->read_ended || interrupted(*st); });
  if (interrupted(*st)) {
    end_call(lk, st, interrupt_status(*st));
  } else {
    end_call(lk, st, final_status.value_or(RpcStatus{}));
  }
}

void FakePlatform::Impl::run_control(std::unique_lock<std::mutex>& lk,
                                     const std::shared_ptr<CallState>& st) {
  st->cv.wait(lk, [&] { return st->end_request || st->read_ended || interrupted(*st); });
  if (st->end_request && !interrupted(*st)) {
    end_call(lk, st, *st->end_request);
  } else if (interrupted(*st)) {
    end_call(lk, st, interrupt_status(*st));
  } else {
    end_call(lk, st, RpcStatus{});
  }
}

void FakePlatform::Impl::run_script(std::unique_lock<std::mutex>& lk,
                                    const std::shared_ptr<CallState>& st,
                                    const CallScript& script) {
  using Kind = CallScript::Step::Kind;
  const bool auto_md = script.auto_initial_metadata();
  std::optional<RpcStatus> final_status;
  for (const auto& step : script.steps()) {
    if (interrupted(*st)) break;
    switch (step.kind) {
      case Kind::send_initial_metadata:
        send_metadata(lk, st, step.metadata);
        break;
      case Kind::send_response:
        respond(lk, st, step.response, auto_md);
        break;
      case Kind::take_work:
        if (auto s = take_work(lk, st, auto_md)) final_status = std::move(s);
        break;
      case Kind::delay:
        st->cv.wait_until(lk, Clock::now() + step.delay, [&] { return interrupted(*st); });
        break;
      case Kind::wait_client_messages:
        st->cv.wait(lk, [&] {
          return st->rec.message_count >= step.count || st->read_ended || interrupted(*st);
        });
        break;
      case Kind::wait_half_close:
        st->cv.wait(lk, [&] { return st->read_ended || interrupted(*st); });
        break;
      case Kind::hang:
        st->cv.wait(lk, [&] { return interrupted(*st); });
        break;
      case Kind::finish:
        end_call(lk, st, interrupted(*st) ? interrupt_status(*st) : step.status);
        return;
    }
  }
  end_default(lk, st, std::move(final_status));
}

void FakePlatform::Impl::drive(const std::shared_ptr<CallState>& st) {
  std::unique_lock lk(mu_);
  try {
    st->cv.wait(lk, [&] { return st->first_seen || st->read_ended || interrupted(*st); });
    if (!st->first_seen) {
      end_call(lk, st, interrupted(*st) ? interrupt_status(*st) : RpcStatus{});
    } else if (st->rec.kind == CallKind::control) {
      run_control(lk, st);
    } else if (!scripts_.empty()) {
      CallScript script = std::move(scripts_.front());
      scripts_.pop_front();
      st->rec.scripted = true;
      bump(*st);
      run_script(lk, st, script);
    } else {
      run_script(lk, st, CallScript().take_work());
    }
  } catch (const std::exception& e) {
    // Only allocation failures can land here; end the call rather than leave
    // it (and stop()) hanging.
    if (!lk.owns_lock()) lk.lock();
    end_call(lk, st, RpcStatus{grpc::StatusCode::INTERNAL, e.what()});
  }
  if (!lk.owns_lock()) lk.lock();
  if (!st->finish_called && !st->done) end_call(lk, st, interrupt_status(*st));
  // The reactor may call back until OnDone; stay until then so stop() can
  // rely on joined drivers.
  st->cv.wait(lk, [&] { return st->done; });
  for (auto it = live_calls_.begin(); it != live_calls_.end(); ++it) {
    if (*it == st) {
      live_calls_.erase(it);
      break;
    }
  }
}

// ------------------------------------------------------------------ control

int FakePlatform::Impl::send_on_control(const Resp& resp) {
  std::vector<std::pair<CallReactor*, const Resp*>> starts;
  int n = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& st : calls_) {
      if (!control_open(*st)) continue;
      const Resp* first = nullptr;
      if (queue_write(*st, resp, &first) == 0) continue;
      ++n;
      // The call cannot finish while this write is in flight, so the reactor
      // stays valid until StartWrite below.
      if (first) starts.emplace_back(st->reactor, first);
    }
    bump();
  }
  for (auto& [reactor, first] : starts) reactor->StartWrite(first);
  trace("control response sent on %d call(s)", n);
  return n;
}

int FakePlatform::Impl::end_control(RpcStatus status) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& st : calls_) {
    if (!control_open(*st)) continue;
    st->end_request = status;
    ++n;
  }
  bump();
  return n;
}

}  // namespace quelvora::testing

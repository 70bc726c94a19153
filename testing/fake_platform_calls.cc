// The ProcessRunnerItems calls of FakePlatform: the reactor's events, the
// calls the event thread runs (default work calls and control calls), and the
// driver threads of scripted calls.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "testing/fake_platform_impl.h"

namespace quelvora::testing {

using namespace fake_platform_detail;

// ------------------------------------------------------------------ reactor

void FakePlatform::Impl::CallReactor::on_event(int op, bool ok) {
  // The whole handler runs under mu_, so every CallState and Impl field it touches through impl_
  // changes in step with the event thread and the driver threads.
  std::unique_lock lk(impl_->mu_);
  if (op == kAccept) {
    if (!ok) {  // no call: the server is shutting down
      // No call was accepted, so this reactor only drops the reactors_ count and frees itself;
      // bump() wakes whoever waits on that count.
      --impl_->reactors_;
      impl_->bump();
      lk.unlock();
      delete this;
      return;
    }
    // A fresh reactor asks for the next call before this one is handled, so the server keeps
    // accepting; once stopping_ is set, none is asked for.
    if (!impl_->stopping_) (new CallReactor(impl_, cq_, service_))->request();
    st_ = impl_->new_call(this);
    StartRead();
    impl_->advance_all();
    return;
  }
  // kDone comes at most once: a read failure that waited for it is reported only now, when
  // done_seen_ makes the report certain and can tell a cancel from a half-close.
  if (op == kDone) {
    done_seen_ = true;
    cancel_idle_alarm();
    if (ctx_.IsCancelled()) impl_->on_cancel(st_);
    if (read_failed_) report_read_end();
  } else {
    // Every other completion matches one started operation (read, write, metadata, finish, settle
    // or idle alarm) counted in pending_; the teardown check below relies on this count.
    --pending_;
  }
  switch (op) {
    case kRead:
      if (ok) {
        auto msg = std::make_shared<Req>();
        msg->Swap(&read_msg_);
        // on_message returns false when reads are paced; pace_reads() then issues the next
        // StartRead from its own thread.
        if (impl_->on_message(st_, std::move(msg))) StartRead();
      } else {
        // A failed read may be a half-close or a cancel, and only kDone tells which; the settle
        // alarm gives kDone a chance to arrive first.
        read_failed_ = true;
        if (done_seen_) {
          report_read_end();
        } else {
          // The settle alarm counts as an outstanding operation until its kSettle event comes
          // back.
          ++pending_;
          // A deadline already past: the alarm goes off behind the events queued now.
          settle_alarm_.Set(cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), tags_[kSettle].handed_over());
        }
      }
      break;
    case kSettle:
      // kDone still has not come, so the read end is reported with certain=false; on_cancel can
      // later undo the half-close through half_close_uncertain.
      if (read_failed_) report_read_end();
      break;
    case kWrite:
      // on_write_done hands back the next queued response, so writes go out one at a time, each
      // started from the completion of the one before.
      if (const Resp* next = impl_->on_write_done(st_, ok)) StartWrite(next);
      break;
    case kMetadata:
      impl_->on_metadata_done(st_, ok);
      break;
    case kIdle:
      // ok=false means the alarm was cancelled; only a real expiry marks the call idle.
      idle_alarm_set_ = false;
      if (ok) impl_->on_idle_timeout(st_);
      break;
    default:  // kFinish, kDone
      break;
  }
  // The reactor frees itself only once kDone is seen, no started operation is outstanding and
  // Finish was issued; a completion arriving after delete would reach freed memory.
  if (done_seen_ && pending_ == 0 && finish_started_) {
    impl_->on_done(st_);
    // Advancing before the reactor goes lets other calls react to this one ending, for example to
    // a unit it put back.
    impl_->advance_all();
    --impl_->reactors_;
    impl_->bump();
    lk.unlock();
    delete this;
    return;
  }
  impl_->advance_all();
}

void FakePlatform::Impl::CallReactor::report_read_end() {
  // Clearing the flag first makes each read failure reported once, whether from kDone or kSettle.
  read_failed_ = false;
  // The read counts as cancelled only when kDone is seen and the context says cancelled; certain
  // is false for a report made before kDone.
  impl_->on_read_end(st_, done_seen_ && ctx_.IsCancelled(), done_seen_);
}

// ------------------------------------------------------------------ events

std::shared_ptr<FakePlatform::Impl::CallState> FakePlatform::Impl::new_call(CallReactor* reactor) {
  auto st = std::make_shared<CallState>();
  for (const auto& [k, v] : reactor->ctx().client_metadata()) {
    // Keys and values are copied into owned std::string objects in the call record.
    st->rec.client_metadata.emplace_back(std::string(k.data(), k.size()),
                                         std::string(v.data(), v.size()));
  }
  st->reactor = reactor;
  st->rec.seq = ++call_seq_;
  st->rec.started = Clock::now();
  // calls_ holds the call records (pruned in on_done unless keep_call_records); live_calls_ holds
  // only open calls, the ones advance_all walks.
  calls_.push_back(st);
  live_calls_.push_back(st);
  trace("call %llu opened", static_cast<unsigned long long>(st->rec.seq));
  bump(*st);
  return st;
}

bool FakePlatform::Impl::on_message(const std::shared_ptr<CallState>& st,
                                    std::shared_ptr<const Req> msg) {
  if (!st->first_seen) {
    st->first_seen = true;
    // The first message fixes the call's kind: a runner_id that begins with kControlPrefix (rfind
    // at position 0 is a prefix test) makes a control call, anything else a work call.
    st->rec.kind =
        msg->runner_id().rfind(kControlPrefix, 0) == 0 ? CallKind::control : CallKind::work;
  }
  ++st->rec.message_count;
  const std::string& item_id = msg->runner_item_id();
  if (!item_id.empty()) {
    // The observer fires once per item per call, because insert reports false for an id seen
    // before; output_counts_ still counts every message.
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
  // With no pacing the reactor reads on at once; otherwise the next read is queued with its due
  // time and the pacer thread is woken.
  if (options_.read_pace.count() <= 0) return true;
  paced_reads_.emplace_back(Clock::now() + options_.read_pace, st);
  pacer_cv_.notify_all();
  return false;
}

// Pacer thread loop: it waits on the front entry only, takes it once due and starts that call's
// next read, all under mu_.
void FakePlatform::Impl::pace_reads() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (paced_reads_.empty()) {
      pacer_cv_.wait(lk);
      continue;
    }
    const auto due = paced_reads_.front().first;
    if (Clock::now() < due) {
      // wait_until releases mu_ while waiting; the loop checks again, since a new entry or a stop
      // may wake it early.
      pacer_cv_.wait_until(lk, due);
      continue;
    }
    std::shared_ptr<CallState> st = std::move(paced_reads_.front().second);
    paced_reads_.pop_front();
    // A finished call reads nothing more.
    if (st->finish_called || st->done || !st->reactor) continue;
    st->reactor->StartRead();
    bump(*st);
  }
  // On stop, the reads still queued are dropped along with their references to the call states.
  paced_reads_.clear();
}

void FakePlatform::Impl::on_read_end(const std::shared_ptr<CallState>& st, bool cancelled,
                                     bool certain) {
  st->read_ended = true;
  if (cancelled) {
    st->cancelled = true;
    // A cancel seen while stopping, or after the fake's own Finish, is not recorded as the
    // client's doing.
    if (!stopping_ && !st->finish_called) st->rec.cancelled_by_client = true;
  } else if (!st->finish_called) {
    st->rec.half_closed = true;
    // A half-close reported before kDone stays marked as uncertain until on_cancel confirms or
    // undoes it.
    st->half_close_uncertain = !certain;
  }
  trace("call %llu: read side ended (%s)", static_cast<unsigned long long>(st->rec.seq),
        cancelled ? "cancelled" : "half-close");
  bump(*st);
}

const Resp* FakePlatform::Impl::on_write_done(const std::shared_ptr<CallState>& st, bool ok) {
  if (ok) {
    // The front of write_queue is the response that just completed; it moves into the record only
    // if it reached the transport.
    st->rec.responses.push_back(std::move(st->write_queue.front()));
  } else {
    st->write_failed = true;
  }
  st->write_queue.pop_front();
  // writes_completed counts failed writes too, so a waiter holding ticket n wakes once n writes
  // have ended, e.g. ticket 3 after the third completion.
  ++st->writes_completed;
  const Resp* next = nullptr;
  if (st->write_queue.empty()) {
    // Clearing write_in_flight lets the next write() start a StartWrite itself.
    st->write_in_flight = false;
  } else {
    next = &st->write_queue.front();
  }
  bump(*st);
  return next;
}

void FakePlatform::Impl::on_metadata_done(const std::shared_ptr<CallState>& st, bool ok) {
  st->metadata_in_flight = false;
  // A failed metadata send marks the call the same way a failed write does, so later wait_write
  // and send_metadata calls report failure.
  if (!ok) st->write_failed = true;
  bump(*st);
}

void FakePlatform::Impl::on_cancel(const std::shared_ptr<CallState>& st) {
  st->cancelled = true;
  if (st->half_close_uncertain) {
    // The client cancelled: the read that failed before was not a half-close,
    // and a status the fake sent since did not reach the client.
    st->half_close_uncertain = false;
    st->rec.half_closed = false;
    if (!stopping_) {
      st->rec.cancelled_by_client = true;
      // The fake had already finished, but that status never reached the client, so the record
      // shows the interrupt status instead.
      if (st->finish_called) st->rec.final_status = interrupt_status(*st);
    } else if (st->finish_called) {
      // A stop cancels every call still open: the client's cancellation and
      // the stop cutting the status the fake sent look the same. Either way
      // the call ended with the stop.
      st->rec.final_status = RpcStatus{grpc::StatusCode::UNAVAILABLE, "fake platform stopped"};
    }
  }
  // Same rule as in on_read_end: only a cancel that comes before a stop and before the fake's
  // Finish is blamed on the client.
  if (!stopping_ && !st->finish_called) st->rec.cancelled_by_client = true;
  trace("call %llu: cancelled", static_cast<unsigned long long>(st->rec.seq));
  bump(*st);
}

void FakePlatform::Impl::on_done(const std::shared_ptr<CallState>& st) {
  st->done = true;
  st->rec.done = true;
  // Nulling reactor makes later write, attach_metadata and pace_reads calls skip this call.
  st->reactor = nullptr;
  if (!options_.keep_call_records) {
    // Only calls in progress are left, so this search is short.
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (*it == st) {
        calls_.erase(it);
        break;
      }
    }
  }
  for (auto it = live_calls_.begin(); it != live_calls_.end(); ++it) {
    if (*it == st) {
      live_calls_.erase(it);
      break;
    }
  }
  bump(*st);
}

void FakePlatform::Impl::on_idle_timeout(const std::shared_ptr<CallState>& st) {
  // Only a flag: advance_work sees it on the advance_all that on_event runs after this event.
  st->idle_expired = true;
}

// ------------------------------------------------------------------ shared steps

void FakePlatform::Impl::attach_metadata(const std::shared_ptr<CallState>& st,
                                         const MetadataPairs& pairs) {
  // Metadata is only added to the context here, not sent, so it leaves together with the first
  // write; it is added once per call.
  if (st->metadata_sent || interrupted(*st) || st->finish_called || !st->reactor) return;
  st->metadata_sent = true;
  for (const auto& [k, v] : pairs) {
    if (k == kReqIdKey) st->rec.req_id = v;
    st->reactor->ctx().AddInitialMetadata(k, v);
  }
}

void FakePlatform::Impl::attach_unit_metadata(const std::shared_ptr<CallState>& st,
                                              const WorkUnit& unit) {
  if (st->metadata_sent) return;
  MetadataPairs pairs;
  // no_initial_metadata drops only the request id; extra pairs are still added, and if both are
  // empty nothing is attached and metadata_sent stays false.
  if (!unit.no_initial_metadata) pairs.emplace_back(kReqIdKey, unit.req_id.value_or(fresh_req_id()));
  pairs.insert(pairs.end(), unit.extra_initial_metadata.begin(), unit.extra_initial_metadata.end());
  if (!pairs.empty()) attach_metadata(st, pairs);
}

std::uint64_t FakePlatform::Impl::write(CallState& st, Resp resp) {
  // A returned ticket of 0 means nothing was queued; real tickets start at 1, so 0 can mark
  // refusal.
  if (st.finish_called || st.done || !st.reactor) return 0;
  st.write_queue.push_back(std::move(resp));
  const std::uint64_t ticket = ++st.writes_enqueued;
  if (!st.write_in_flight) {
    st.write_in_flight = true;
    // Only one StartWrite is outstanding at a time; the responses queued behind it are started
    // from on_write_done.
    st.reactor->StartWrite(&st.write_queue.front());
  }
  return ticket;
}

Resp FakePlatform::Impl::hand_out(const std::shared_ptr<CallState>& st, const WorkUnit& unit) {
  st->rec.item_id = unit.item.id();
  // A unit is kept so finish_now can put it back if the call ends before the client answers its
  // item.
  if (options_.reoffer_unanswered) st->taken_units.push_back(unit);
  trace("call %llu: serving item '%s'", static_cast<unsigned long long>(st->rec.seq),
        unit.item.id().c_str());
  bump(*st);
  Resp first = status_response(api::SUCCESS);
  *first.add_runner_items() = unit.item;
  if (options_.item_observer) {
    options_.item_observer(ItemEvent::handed_out, unit.item.id(), Clock::now());
  }
  return first;
}

RpcStatus FakePlatform::Impl::interrupt_status(const CallState& st) const {
  // Any call that was not cancelled is reported as cut by the stop.
  if (st.cancelled) return RpcStatus{grpc::StatusCode::CANCELLED, "cancelled by the client"};
  return RpcStatus{grpc::StatusCode::UNAVAILABLE, "fake platform stopped"};
}

void FakePlatform::Impl::finish_now(const std::shared_ptr<CallState>& st, const RpcStatus& status) {
  st->finish_called = true;
  st->rec.final_status = status;
  st->rec.ended = Clock::now();
  if (options_.reoffer_unanswered && st->rec.kind == CallKind::work) {
    // Walking backwards while pushing to the front keeps the original order: taken units A then B,
    // both unanswered, go back as A, B at the head of work_.
    for (auto it = st->taken_units.rbegin(); it != st->taken_units.rend(); ++it) {
      // Items the client answered, or whose cancellation is recorded in cancelled_items_, are not
      // offered again.
      if (!st->answered_items.count(it->item.id()) && !cancelled_items_.count(it->item.id())) {
        work_.push_front(*it);
        st->rec.reoffered = true;
      }
    }
  }
  trace("call %llu: finish %d '%s'", static_cast<unsigned long long>(st->rec.seq),
        static_cast<int>(status.code), status.details.c_str());
  if (st->rec.reoffered) {
    bump();                 // the work queue changed
    advance_again_ = true;  // a waiting call may take the unit
  } else {
    bump(*st);
  }
  // reactor is non-null here: both callers return first when done is set, and only on_done clears
  // reactor, after setting done.
  st->reactor->Finish(to_grpc(status));
}

// ------------------------------------------------------------------ calls run by the event thread

void FakePlatform::Impl::advance_all() {
  // A nested call, for example one made from end_call while this loop runs, only asks the running
  // loop to go round again.
  if (advancing_) {
    advance_again_ = true;
    return;
  }
  advancing_ = true;
  do {
    advance_again_ = false;
    const auto calls = live_calls_;  // a step may end a call
    for (const auto& st : calls) advance(st);
  } while (advance_again_);
  advancing_ = false;
}

void FakePlatform::Impl::advance(const std::shared_ptr<CallState>& st) {
  // Per-call state machine: an undecided call becomes a control, work or driver call; the steps
  // then run waiting_work, ending, finishing, over, while driver calls are left to their thread.
  if (st->done || st->step == Step::over || st->mode == Mode::driver) return;
  if (st->mode == Mode::undecided) {
    if (st->first_seen) {
      if (st->rec.kind == CallKind::control) {
        st->mode = Mode::control;
        st->step = Step::ending;
      } else if (!scripts_.empty()) {
        // Scripts are used in queue order, one per work call, ahead of the default long poll.
        CallScript script = std::move(scripts_.front());
        scripts_.pop_front();
        st->rec.scripted = true;
        bump(*st);
        start_driver(st, [this, st, script = std::move(script)](std::unique_lock<std::mutex>& lk) {
          run_script(lk, st, script);
        });
        return;
      } else {
        st->mode = Mode::work;
        st->step = Step::waiting_work;
        if (options_.idle_poll_timeout.count() > 0) {
          // The alarm sets idle_expired through on_idle_timeout; without a positive timeout the
          // poll waits until a unit is queued or the client goes.
          st->reactor->set_idle_alarm(Clock::now() + options_.idle_poll_timeout);
        }
      }
    } else if (st->read_ended || interrupted(*st)) {
      // The call ended before its first message.
      st->end_status = interrupted(*st) ? interrupt_status(*st) : RpcStatus{};
      st->step = Step::finishing;
    } else {
      return;
    }
  }
  if (st->mode == Mode::work && st->step == Step::waiting_work) {
    advance_work(st);
    if (st->mode == Mode::driver) return;
  }
  if (st->step == Step::ending) {
    // A work call waits for the client's half-close or an interruption; a control call also ends
    // when end_control sets end_request.
    if (!st->read_ended && !interrupted(*st) && !(st->mode == Mode::control && st->end_request)) {
      return;
    }
    if (interrupted(*st)) {
      st->end_status = interrupt_status(*st);
    } else if (st->mode == Mode::control) {
      st->end_status = st->end_request.value_or(RpcStatus{});
    } else {
      // Without a unit status the call ends with a default-constructed RpcStatus.
      st->end_status = st->unit_status.value_or(RpcStatus{});
    }
    st->step = Step::finishing;
  }
  // try_finish returns false while a write or metadata is in flight; the step stays finishing and
  // a later advance_all retries it.
  if (st->step == Step::finishing && try_finish(st, *st->end_status)) st->step = Step::over;
}

// The first queued unit the call may take: a unit for the primary loop only
// goes to a call whose "x-request-id" ends in "-p", one for the other loops
// only to any other call.
std::deque<WorkUnit>::iterator FakePlatform::Impl::takeable_unit(const CallState& st) {
  const std::optional<std::string> request_id = st.rec.metadata_value("x-request-id");
  // For example, a request id "abc-p" makes the call primary; a unit that sets neither flag goes
  // to any call.
  const bool primary = request_id && request_id->ends_with("-p");
  return std::find_if(work_.begin(), work_.end(), [&](const WorkUnit& u) {
    return primary ? !u.other_loops_only : !u.primary_loop_only;
  });
}

// The long poll of a default work call: a unit as soon as one is queued,
// "no work" once the idle time is up, nothing once the client is gone.
void FakePlatform::Impl::advance_work(const std::shared_ptr<CallState>& st) {
  if (interrupted(*st) || st->read_ended) {
    // The idle alarm is cancelled wherever the poll stops waiting, so a late expiry cannot mark a
    // call that no longer polls.
    st->reactor->cancel_idle_alarm();
    st->step = Step::ending;
    return;
  }
  if (auto it = takeable_unit(*st); it != work_.end()) {
    st->reactor->cancel_idle_alarm();
    WorkUnit unit = std::move(*it);
    work_.erase(it);
    // The unit is used up without its item being sent; the call simply ends with the given status.
    if (unit.fail_call_with) {
      trace("call %llu: failing the poll", static_cast<unsigned long long>(st->rec.seq));
      bump(*st);
      st->end_status = *unit.fail_call_with;
      st->step = Step::finishing;
      return;
    }
    // With nothing to send after the item, the unit is served right here on the event thread, with
    // no need to block.
    if (unit.followups.empty() && !unit.send_stream_end) {
      st->unit_status = unit.final_status;
      serve_at_once(st, std::move(unit));
      st->step = Step::ending;
      return;
    }
    // Follow-ups wait for the client step by step: a driver serves the unit.
    start_driver(st, [this, st, unit = std::move(unit)](std::unique_lock<std::mutex>& lk) mutable {
      end_default(lk, st, serve_unit(lk, st, std::move(unit), true));
    });
    return;
  }
  if (st->idle_expired) {
    trace("call %llu: no work", static_cast<unsigned long long>(st->rec.seq));
    // A "no work" answer is a success response with no item, sent along with a fresh request id.
    attach_metadata(st, {{kReqIdKey, fresh_req_id()}});
    write(*st, status_response(api::SUCCESS));
    st->step = Step::ending;
  }
}

void FakePlatform::Impl::serve_at_once(const std::shared_ptr<CallState>& st, WorkUnit unit) {
  // The metadata goes out with the item, in one packet.
  attach_unit_metadata(st, unit);
  // write is queued after attach_unit_metadata, so the metadata leaves with the item.
  write(*st, hand_out(st, unit));
}

bool FakePlatform::Impl::try_finish(const std::shared_ptr<CallState>& st, const RpcStatus& status) {
  // A call already finished counts as done, so advance moves it to over.
  if (st->finish_called || st->done) return true;
  // What was queued is meant to reach the client before the status.
  if (st->write_in_flight || st->metadata_in_flight) return false;
  finish_now(st, status);
  return true;
}

// ------------------------------------------------------------------ driver threads

void FakePlatform::Impl::start_driver(const std::shared_ptr<CallState>& st,
                                      std::function<void(std::unique_lock<std::mutex>&)> body) {
  // The mode is set before the thread starts, so advance no longer touches this call.
  st->mode = Mode::driver;
  auto exited = std::make_shared<bool>(false);
  spawn(exited, [this, st, body = std::move(body)] {
    // The body runs holding mu_; each of its waits on st->cv releases the lock while waiting.
    std::unique_lock lk(mu_);
    try {
      body(lk);
    } catch (const std::exception& e) {
      // Only allocation failures can land here; end the call rather than
      // leave it (and stop()) hanging.
      if (!lk.owns_lock()) lk.lock();
      end_call(lk, st, RpcStatus{grpc::StatusCode::INTERNAL, e.what()});
    }
    if (!lk.owns_lock()) lk.lock();
    // A body that returned without finishing the call ends it with interrupt_status.
    if (!st->finish_called && !st->done) end_call(lk, st, interrupt_status(*st));
    // The reactor reports events until the call is done; stay until then so
    // stop() can rely on joined drivers.
    st->cv.wait(lk, [&] { return st->done; });
  });
}

bool FakePlatform::Impl::wait_write(std::unique_lock<std::mutex>& lk, CallState& st,
                                    std::uint64_t ticket) {
  // A cancelled or shut-down call completes its writes with ok=false, so this
  // wait needs no other way out.
  st.cv.wait(lk, [&] { return st.writes_completed >= ticket || st.done; });
  // write_failed sticks: once any write on the call has failed, every later wait reports failure,
  // even for a write that went through.
  return !st.write_failed && st.writes_completed >= ticket;
}

bool FakePlatform::Impl::send_metadata(std::unique_lock<std::mutex>& lk,
                                       const std::shared_ptr<CallState>& st,
                                       const MetadataPairs& pairs) {
  // Metadata already attached or sent counts as success, with no new send.
  if (st->metadata_sent) return true;
  if (interrupted(*st) || st->finish_called) return false;
  st->metadata_sent = true;
  st->metadata_in_flight = true;
  for (const auto& [k, v] : pairs) {
    if (k == kReqIdKey) st->rec.req_id = v;
    st->reactor->ctx().AddInitialMetadata(k, v);
  }
  st->reactor->StartSendInitialMetadata();
  // Blocks until the metadata completes or the call is done; mu_ is free meanwhile, so the event
  // thread can report the completion.
  st->cv.wait(lk, [&] { return !st->metadata_in_flight || st->done; });
  return !st->write_failed;
}

bool FakePlatform::Impl::respond(std::unique_lock<std::mutex>& lk,
                                 const std::shared_ptr<CallState>& st, Resp resp, bool auto_md) {
  if (interrupted(*st)) return false;
  if (!st->metadata_sent && auto_md) attach_metadata(st, {{kReqIdKey, fresh_req_id()}});
  const std::uint64_t ticket = write(*st, std::move(resp));
  // The call was already finished or done, so nothing was sent.
  if (ticket == 0) return false;
  return wait_write(lk, *st, ticket);
}

std::optional<RpcStatus> FakePlatform::Impl::serve_unit(std::unique_lock<std::mutex>& lk,
                                                        const std::shared_ptr<CallState>& st,
                                                        WorkUnit unit, bool auto_md) {
  // The metadata goes out with the item, in one packet.
  if (auto_md) attach_unit_metadata(st, unit);
  Resp first = hand_out(st, unit);
  // No automatic metadata past this point: the unit decided above.
  if (!respond(lk, st, std::move(first), false)) return unit.final_status;
  for (auto& f : unit.followups) {
    if (f.delay.count() > 0) {
      // The delay is cut short only by an interruption.
      st->cv.wait_until(lk, Clock::now() + f.delay, [&] { return interrupted(*st); });
    }
    st->cv.wait(lk, [&] {
      // after_client_messages counts all messages on the call, the first one included; a
      // half-close also releases the wait.
      return st->rec.message_count >= f.after_client_messages || st->read_ended || interrupted(*st);
    });
    if (!respond(lk, st, std::move(f.response), false)) return unit.final_status;
  }
  // The result is ignored: the unit's final status is returned either way.
  if (unit.send_stream_end) respond(lk, st, status_response(api::RUNNER_STREAM_END), false);
  return unit.final_status;
}

std::optional<RpcStatus> FakePlatform::Impl::take_work(std::unique_lock<std::mutex>& lk,
                                                       const std::shared_ptr<CallState>& st,
                                                       bool auto_md) {
  auto takeable = [&] { return takeable_unit(*st); };
  auto ready = [&] { return takeable() != work_.end() || st->read_ended || interrupted(*st); };
  if (options_.idle_poll_timeout.count() > 0) {
    // Waits at most idle_poll_timeout for a unit the call may take; after that it answers "no
    // work".
    st->cv.wait_until(lk, Clock::now() + options_.idle_poll_timeout, ready);
  } else {
    st->cv.wait(lk, ready);
  }
  // Returns a status only when a unit was served; every other path returns nullopt.
  if (interrupted(*st) || st->read_ended) return std::nullopt;
  if (auto it = takeable(); it != work_.end()) {
    WorkUnit unit = std::move(*it);
    work_.erase(it);
    if (unit.fail_call_with) {
      end_call(lk, st, *unit.fail_call_with);
      return std::nullopt;
    }
    return serve_unit(lk, st, std::move(unit), auto_md);
  }
  trace("call %llu: no work", static_cast<unsigned long long>(st->rec.seq));
  respond(lk, st, status_response(api::SUCCESS), auto_md);
  return std::nullopt;
}

void FakePlatform::Impl::end_call(std::unique_lock<std::mutex>& lk,
                                  const std::shared_ptr<CallState>& st, RpcStatus status) {
  if (st->finish_called) return;
  // Let queued writes (and the metadata) complete first: what was queued is
  // meant to reach the client before the status.
  st->cv.wait(lk, [&] { return (!st->write_in_flight && !st->metadata_in_flight) || st->done; });
  if (st->done) return;
  finish_now(st, status);
  // finish_now may have put units back; advancing here lets a waiting call take one.
  advance_all();  // a unit put back may go to a waiting call
}

void FakePlatform::Impl::end_default(std::unique_lock<std::mutex>& lk,
                                     const std::shared_ptr<CallState>& st,
                                     std::optional<RpcStatus> final_status) {
  // A default ending waits for the client to half-close or for an interruption before sending the
  // status.
  st->cv.wait(lk, [&] { return st->read_ended || interrupted(*st); });
  if (interrupted(*st)) {
    end_call(lk, st, interrupt_status(*st));
  } else {
    end_call(lk, st, final_status.value_or(RpcStatus{}));
  }
}

void FakePlatform::Impl::run_script(std::unique_lock<std::mutex>& lk,
                                    const std::shared_ptr<CallState>& st,
                                    const CallScript& script) {
  using Kind = CallScript::Step::Kind;
  // auto_md adds a fresh request id to a response sent before any metadata.
  const bool auto_md = script.auto_initial_metadata();
  std::optional<RpcStatus> final_status;
  for (const auto& step : script.steps()) {
    // Once interrupted, the remaining steps are skipped and end_default ends the call with the
    // interrupt status.
    if (interrupted(*st)) break;
    switch (step.kind) {
      case Kind::send_initial_metadata:
        send_metadata(lk, st, step.metadata);
        break;
      case Kind::send_response:
        respond(lk, st, step.response, auto_md);
        break;
      case Kind::take_work:
        // The status of the last served unit becomes the status the script ends with, unless a
        // finish step comes later.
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
        // An explicit finish ends the call and returns, skipping end_default.
        end_call(lk, st, interrupted(*st) ? interrupt_status(*st) : step.status);
        return;
    }
  }
  end_default(lk, st, std::move(final_status));
}

// ------------------------------------------------------------------ control

int FakePlatform::Impl::send_on_control(const Resp& resp) {
  int n = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& st : calls_) {
      if (!control_open(*st)) continue;
      // Calls that refuse the write (finished or done) are not counted.
      if (write(*st, resp) == 0) continue;
      ++n;
    }
    bump();
  }
  // The trace runs after mu_ is released; n holds the count of calls the response was queued on.
  trace("control response sent on %d call(s)", n);
  return n;
}

int FakePlatform::Impl::end_control(RpcStatus status) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& st : calls_) {
    if (!control_open(*st)) continue;
    // Only the request is stored; advance_all below finishes each call now, or later once its
    // queued writes have completed.
    st->end_request = status;
    ++n;
  }
  bump();
  advance_all();
  return n;
}

}  // namespace quelvora::testing

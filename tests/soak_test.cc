// qp-test-labels: grpc soak
// A bounded fault soak of the work loops. A runner with four work loops and
// its control connection serves a mix of predict, generate and stream items
// from the fake platform while a driver thread injects faults at random:
// platform restarts (between items and in the middle of them), calls that end
// with UNAVAILABLE before or in the middle of an item, RUNNER_NEEDS_RETRY
// answers, slow first responses, cancellations of running generate items on
// the control stream, items whose model throws, and predict outputs close to
// the 128 MiB limit. The fake offers an item again when its call died before
// any output for it, as the platform does.
//
// Replaying: the run prints "soak seed: N" at its start and in every failure;
// QP_SOAK_SEED=N replays the same fault schedule and the same items (thread
// timing still differs from run to run). QP_SOAK_SECONDS sets the length
// (default 20 s, less under sanitizers).
//
// The rule checked for every dispatch. A dispatch is a work call on which the
// fake handed out an item (CallRecord::item_id). Its answer is what the
// runner posted on it after the RUNNER_STREAM_START message. A terminal answer
// is:
//  - predict: a message carrying the item's id (its output or its failure);
//  - generate and stream: a failure message, or else the runner's half-close
//    after its outputs (the end of the answer: the platform has no other sign
//    that a streamed answer is complete).
// Every dispatch, however it ended, posts only messages of its own item, each
// the next one of the item's expected answer (so a prefix of it), with at most
// one failure and nothing after it. Then, by how the call ended:
//  - the runner half-closed it (and did not cancel it) after posting: it
//    carries exactly one terminal answer, and the answer is complete
//    (predict: one message; generate/stream: every output, or the outputs
//    before the model threw and one failure);
//  - the platform ended it first with an error status (a restart, a dropped
//    call): nothing more is required here; if nothing was posted for the item
//    the fake offers it again, and that later dispatch must answer it;
//  - the runner cancelled it, or half-closed it without posting anything (it
//    found the item among the recently aborted): allowed only for an item
//    that was cancelled on the control stream and whose cancellation the
//    runner recorded.
// Every item is handed out (but those still queued when the runner was
// stopped, at the end), and exactly one of its dispatches is final, the
// fake did not offer the item again after it: a re-offered item is served
// again (the order of the calls' arrival is not the order of the
// hand-outs, so "the last dispatch" is not a test).
// A generate item cancelled on the control stream posts at most 10 further
// outputs after the runner recorded the cancellation, on each dispatch the
// cancellation met (the model notes, per dispatch, the first pass at which
// the runner's recently-aborted test sees the id; a dispatch is known by its
// turn's request id, which the model reads on the loop's thread and the
// platform receives as call metadata). The
// abort callback runs once for each recorded cancellation, and once for each
// dispatch whose call the platform dropped while the item was served (the
// model is told; the item is not recorded, and is offered again): never
// for anything else.
//
// At the end, once every item has an answer, the runner is stopped while a
// last wave of items is in the model: stop() must return within a generous
// bound (a liveness check), start() without an error, and no thread of the
// runner and no child process may be left.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/utils/threads.h"
#include "tests/work_loop_fixture.h"

// Sanitized builds shrink the soak: big outputs cost much more there.
#if defined(__SANITIZE_THREAD__)
#define QP_SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QP_SOAK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QP_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QP_SOAK_ASAN 1
#endif
#endif

namespace quelvora::testing {
namespace {

namespace qp = quelvora_protocol;
using Clock = std::chrono::steady_clock;

#if defined(QP_SOAK_TSAN)
constexpr double kDefaultSeconds = 10;
constexpr int kBigOutputs = 1;
constexpr long long kBigMin = 24LL << 20, kBigMax = 40LL << 20;
constexpr auto kStopBound = 60s;
#elif defined(QP_SOAK_ASAN)
constexpr double kDefaultSeconds = 12;
constexpr int kBigOutputs = 1;
constexpr long long kBigMin = 100LL << 20, kBigMax = 127LL << 20;
constexpr auto kStopBound = 60s;
#else
constexpr double kDefaultSeconds = 20;
constexpr int kBigOutputs = 3;
constexpr long long kBigMin = 100LL << 20, kBigMax = 127LL << 20;
// The stop lets each loop finish the generate item it holds (up to 350
// outputs): on a machine loaded by other tests that alone took 27 s.
constexpr auto kStopBound = 60s;
#endif

// ------------------------------------------------------------------ items

enum class Kind { predict, generate, stream };

// What an item is and how its model behaves, encoded in its id, so the model
// (on the runner's threads) and the checks derive the same answer from it.
struct ItemPlan {
  std::string id;
  Kind kind = Kind::predict;
  int inputs = 1;      // predict/generate: inputs; stream: request items
  int count = 0;       // generate: passes
  int throw_at = -1;   // predict: 0; generate: the pass; stream: the request; -1: never
  long long big = 0;   // predict: size of its one output text (0: an echo)
  int work_ms = 0;     // predict: time in the model
  bool paced = false;  // stream: each request waits for the answer to the previous one
};

char kind_char(Kind k) { return k == Kind::predict ? 'p' : k == Kind::generate ? 'g' : 's'; }

std::string encode(const std::string& prefix, int n, ItemPlan s) {
  std::ostringstream id;
  id << prefix << '_' << n << '_' << kind_char(s.kind) << "_i" << s.inputs << "_c" << s.count
     << "_t" << s.throw_at << "_b" << s.big << "_w" << s.work_ms << "_q" << (s.paced ? 1 : 0);
  return id.str();
}

ItemPlan parse_plan(const std::string& id) {
  ItemPlan s;
  s.id = id;
  std::vector<std::string> parts;
  std::stringstream in(id);
  for (std::string p; std::getline(in, p, '_');) parts.push_back(p);
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty()) continue;
    if (i == 2) {
      s.kind = p == "g" ? Kind::generate : p == "s" ? Kind::stream : Kind::predict;
      continue;
    }
    const long long v = std::stoll(p.substr(1));
    switch (p[0]) {
      case 'i':
        s.inputs = static_cast<int>(v);
        break;
      case 'c':
        s.count = static_cast<int>(v);
        break;
      case 't':
        s.throw_at = static_cast<int>(v);
        break;
      case 'b':
        s.big = v;
        break;
      case 'w':
        s.work_ms = static_cast<int>(v);
        break;
      case 'q':
        s.paced = v != 0;
        break;
      default:
        break;
    }
  }
  return s;
}

std::string input_text(const std::string& id, int k) { return id + "#" + std::to_string(k); }
std::string request_text(const std::string& id, int j) { return id + "#r" + std::to_string(j); }
std::string failure_text(const std::string& id) { return "soak model failure " + id; }

api::RunnerItem make_item(const ItemPlan& s, int request = 0) {
  api::RunnerItem item;
  item.set_id(s.id);
  item.mutable_processing_info()->set_runner_method_type(s.kind == Kind::predict ? api::UNARY_UNARY
                                                         : s.kind == Kind::generate
                                                             ? api::UNARY_STREAMING
                                                             : api::STREAMING_STREAMING);
  auto* req = item.mutable_post_model_outputs_request();
  if (s.kind == Kind::stream) {
    req->add_inputs()->mutable_data()->mutable_text()->set_raw(request_text(s.id, request));
  } else {
    for (int k = 0; k < s.inputs; ++k) {
      req->add_inputs()->mutable_data()->mutable_text()->set_raw(input_text(s.id, k));
    }
  }
  return item;
}

WorkUnit make_unit(const ItemPlan& s) {
  WorkUnit unit;
  unit.item = make_item(s);
  if (s.kind == Kind::stream) {
    for (int j = 1; j < s.inputs; ++j) {
      WorkUnit::Followup f;
      f.response.mutable_status()->set_code(api::SUCCESS);
      *f.response.add_runner_items() = make_item(s, j);
      // Paced: after the runner's first message and its answers to r0..r(j-1).
      f.after_client_messages = s.paced ? static_cast<size_t>(j) + 1 : 0;
      unit.followups.push_back(std::move(f));
    }
    unit.send_stream_end = true;
  }
  return unit;
}

// ------------------------------------------------------------------ model

// Shared by the model, the abort callback (which may run on the abort pool
// after the test) and the driver.
struct SoakState {
  std::mutex mu;
  std::multiset<std::string> generating;               // generate items in the model now
  // (item id, turn's request id) -> first pass after the record; see the
  // header comment.
  std::map<std::pair<std::string, std::string>, int> first_pass_after_record;
  std::vector<std::string> aborted;                    // the abort callback's calls
};

api::RunnerItemOutput soak_predict(const api::RunnerItem& req) {
  const ItemPlan s = parse_plan(req.id());
  if (s.work_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.work_ms));
  if (s.throw_at == 0) throw std::runtime_error(failure_text(s.id));
  if (s.big == 0) return TestRunner::echo(req, "");
  api::RunnerItemOutput out;
  auto* mor = out.mutable_multi_output_response();
  mor->mutable_status()->set_code(api::SUCCESS);
  std::string text = req.post_model_outputs_request().inputs(0).data().text().raw();
  text.resize(static_cast<size_t>(s.big), 'z');
  auto* o = mor->add_outputs();
  o->mutable_status()->set_code(api::SUCCESS);
  o->mutable_data()->mutable_text()->set_raw(std::move(text));
  return out;
}

qp::Generator<api::RunnerItemOutput> soak_generate(std::shared_ptr<SoakState> st,
                                                   api::RunnerItem req) {
  const ItemPlan s = parse_plan(req.id());
  struct InModel {
    SoakState* st;
    std::string id;
    InModel(SoakState* state, std::string item_id) : st(state), id(std::move(item_id)) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->generating.insert(id);
    }
    ~InModel() {
      std::lock_guard<std::mutex> lock(st->mu);
      st->generating.erase(st->generating.find(id));
    }
  } in_model(st.get(), s.id);
  for (int pass = 0; pass < s.count; ++pass) {
    if (pass == s.throw_at) throw std::runtime_error(failure_text(s.id));
    if (qp::_is_recently_aborted(s.id)) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->first_pass_after_record.emplace(
          std::make_pair(s.id, quelvora::utils::logging::current_orig_req_id()),
          pass);  // keeps the first
    }
    co_yield TestRunner::echo(req, " " + std::to_string(pass));
    // A model that takes its time, so cancellations and restarts meet it
    // running, and that does not stop on its own when cancelled.
    std::this_thread::sleep_for(1ms);
  }
}

qp::Generator<api::RunnerItemOutput> soak_stream(qp::Generator<api::RunnerItem> requests) {
  int j = 0;
  while (auto item = requests.next()) {
    const ItemPlan s = parse_plan(item->id());
    if (j == s.throw_at) throw std::runtime_error(failure_text(s.id));
    co_yield TestRunner::echo(*item, "");
    ++j;
  }
}

// ------------------------------------------------------------------ checks

bool is_failure(const api::PostRunnerItemOutputsRequest& m) {
  return m.status().code() == api::RUNNER_PROCESSING_FAILED;
}

// Number of messages of the item's complete answer, the last of them a
// failure when `throws`.
struct Expected {
  size_t outputs = 0;
  bool throws = false;
};

Expected expected_answer(const ItemPlan& s) {
  switch (s.kind) {
    case Kind::predict:
      return s.throw_at == 0 ? Expected{0, true} : Expected{1, false};
    case Kind::generate:
      return s.throw_at >= 0 && s.throw_at < s.count ? Expected{size_t(s.throw_at), true}
                                                     : Expected{size_t(s.count), false};
    case Kind::stream:
      return s.throw_at >= 0 && s.throw_at < s.inputs ? Expected{size_t(s.throw_at), true}
                                                      : Expected{size_t(s.inputs), false};
  }
  return {};
}

// Why the answer message at position `k` of a dispatch of `s` is not the
// expected one, or "".
std::string check_answer_message(const ItemPlan& s, size_t k,
                                 const api::PostRunnerItemOutputsRequest& m) {
  const Expected e = expected_answer(s);
  if (is_failure(m)) {
    if (!e.throws || k != e.outputs) return "unexpected failure: " + m.status().details();
    if (m.status().details().find(failure_text(s.id)) == std::string::npos) {
      return "failure of another item: " + m.status().details();
    }
    return "";
  }
  if (m.status().code() != api::SUCCESS) return "status " + std::to_string(m.status().code());
  if (k >= e.outputs) return "output beyond the item's answer";
  if (m.runner_item_outputs_size() != 1)
    return "message with " + std::to_string(m.runner_item_outputs_size()) + " outputs";
  const auto& outs = m.runner_item_outputs(0).multi_output_response().outputs();
  if (s.big > 0) {
    if (outs.size() != 1) return "big output with " + std::to_string(outs.size()) + " parts";
    const std::string& raw = outs[0].data().text().raw();
    const std::string head = input_text(s.id, 0);
    if (static_cast<long long>(raw.size()) != s.big || raw.compare(0, head.size(), head) != 0 ||
        raw.back() != 'z') {
      return "big output of " + std::to_string(raw.size()) + " bytes starting '" +
             raw.substr(0, 64) + "'";
    }
    return "";
  }
  std::vector<std::string> want;
  if (s.kind == Kind::predict) {
    for (int i = 0; i < s.inputs; ++i) want.push_back(input_text(s.id, i));
  } else if (s.kind == Kind::generate) {
    for (int i = 0; i < s.inputs; ++i)
      want.push_back(input_text(s.id, i) + " " + std::to_string(k));
  } else {
    want.push_back(request_text(s.id, static_cast<int>(k)));
  }
  std::vector<std::string> got;
  for (const auto& o : outs) got.push_back(o.data().text().raw());
  if (got != want) {
    std::string g;
    for (const auto& t : got) g += "'" + t.substr(0, 80) + "' ";
    return "payload " + g + "expected '" + want[0] + "'...";
  }
  return "";
}

// Processes whose parent is this process.
std::vector<int> child_processes() {
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  ::closedir(d);
  return out;
}

// ------------------------------------------------------------------ driver

struct Cancellation {
  std::string id;
  int sent_on = 0;        // control calls it went out on
  bool recorded = false;  // the runner recorded it (seen while among its recent ones)
};

// Marks the cancellations the runner has recorded since the last look. The
// runner keeps only its last RECENTLY_ABORTED_CAPACITY ids, so a long soak
// looks at every step, long before an id can drop out.
void note_recorded(std::vector<Cancellation>& cancellations, size_t& first_unsettled) {
  for (size_t i = first_unsettled; i < cancellations.size(); ++i) {
    auto& c = cancellations[i];
    if (!c.recorded) c.recorded = qp::_is_recently_aborted(c.id);
  }
  // Cancellations that went out on no control call are never recorded; the
  // scan starts at the first one still in doubt that did go out.
  while (first_unsettled < cancellations.size() &&
         (cancellations[first_unsettled].recorded || cancellations[first_unsettled].sent_on == 0)) {
    ++first_unsettled;
  }
}

struct DriverLog {
  std::vector<ItemPlan> items;
  std::vector<Cancellation> cancellations;
  std::map<std::string, int> actions;
  std::string error;
};

// What the driver does at a step, and how often.
enum class Action {
  enqueue,              // one to four items
  restart,              // the platform restarts
  unavailable,          // the next call ends with UNAVAILABLE at once
  needs_retry,          // the next call answers RUNNER_NEEDS_RETRY
  slow_first_response,  // the next call waits before it hands out work
  drop_mid_call,        // the next call ends with UNAVAILABLE in the middle of its item
  cancel,               // a running generate item is cancelled on the control stream
  big_output,           // a predict item whose output is close to the size limit
};
constexpr double kWeights[] = {40, 5, 6, 6, 6, 4, 10, 3};

class SoakTest : public WorkLoopTest {
 protected:
  void SetUp() override {
    control_channel_ = true;
    reoffer_ = true;
    WorkLoopTest::SetUp();
    qp::register_item_abort_callback([st = state_](const std::string& id) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->aborted.push_back(id);
    });
  }
  void TearDown() override {
    if (driver_.joinable()) {
      driver_stop_ = true;
      driver_.join();
    }
    WorkLoopTest::TearDown();
    qp::register_item_abort_callback(qp::_default_abort_callback);
  }

  void drive(std::uint64_t seed, Clock::time_point end, const std::string& prefix) {
    // The schedule draws two numbers a step from `schedule`; each step's own
    // choices come from a generator seeded with the first, so a step that is
    // skipped (the fake's queue is full, a big output is still on its way)
    // does not shift what later steps do, and an item's id and behaviour
    // depend only on the seed and its step.
    std::mt19937_64 schedule(seed);
    std::mt19937_64 rng;
    auto uniform = [&](long long lo, long long hi) {
      return std::uniform_int_distribution<long long>(lo, hi)(rng);
    };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    int n = 0;
    int bigs = 0;
    std::string last_big;
    std::set<std::string> cancelled;
    auto last_restart = Clock::now();
    size_t first_unsettled = 0;
    try {
      for (int step = 0; Clock::now() < end && !driver_stop_; ++step) {
        rng.seed(schedule());
        const auto pace = std::chrono::milliseconds(2 + schedule() % 39);
        n = step * 10;
        switch (static_cast<Action>(
            std::discrete_distribution<int>(std::begin(kWeights), std::end(kWeights))(rng))) {
          case Action::enqueue: {  // a few items of every kind
            if (fake_->pending_work() >= 6) break;
            const int k = static_cast<int>(uniform(1, 4));
            std::vector<WorkUnit> units;
            for (int i = 0; i < k; ++i) {
              ItemPlan s;
              const long long pick = uniform(0, 99);
              s.kind = pick < 45 ? Kind::predict : pick < 80 ? Kind::generate : Kind::stream;
              if (s.kind == Kind::predict) {
                s.inputs = static_cast<int>(uniform(1, 6));
                s.work_ms = static_cast<int>(uniform(0, 20));
                if (chance(0.12)) s.throw_at = 0;
              } else if (s.kind == Kind::generate) {
                s.inputs = static_cast<int>(uniform(1, 6));
                s.count = static_cast<int>(uniform(5, 300));
                if (chance(0.12)) s.throw_at = static_cast<int>(uniform(0, s.count - 1));
              } else {
                s.inputs = static_cast<int>(uniform(1, 8));
                s.paced = chance(0.5);
                if (chance(0.12)) s.throw_at = static_cast<int>(uniform(0, s.inputs - 1));
              }
              s.id = encode(prefix, ++n, s);
              units.push_back(make_unit(s));
              log_.items.push_back(std::move(s));
            }
            fake_->enqueue_all(std::move(units));
            ++log_.actions["enqueue"];
            break;
          }
          case Action::restart: {  // the platform goes away and comes back
            if (Clock::now() - last_restart < 400ms) break;
            fake_->restart();
            last_restart = Clock::now();
            ++log_.actions["restart"];
            break;
          }
          case Action::unavailable:
            if (fake_->pending_scripts() >= 4) break;
            fake_->push_script(
                CallScript::finish_with(grpc::StatusCode::UNAVAILABLE, "soak: unavailable"));
            ++log_.actions["unavailable"];
            break;
          case Action::needs_retry:
            if (fake_->pending_scripts() >= 4) break;
            fake_->push_script(CallScript::respond_status(api::RUNNER_NEEDS_RETRY));
            ++log_.actions["needs-retry"];
            break;
          case Action::slow_first_response:
            if (fake_->pending_scripts() >= 4) break;
            fake_->push_script(
                CallScript::delay_then_take_work(std::chrono::milliseconds(uniform(50, 600))));
            ++log_.actions["slow-first-response"];
            break;
          case Action::drop_mid_call:  // the platform drops a call in the middle of its item
            if (fake_->pending_scripts() >= 4) break;
            fake_->push_script(CallScript()
                                   .take_work()
                                   .wait_client_messages(static_cast<size_t>(uniform(1, 6)))
                                   .finish(grpc::StatusCode::UNAVAILABLE, "soak: call dropped"));
            ++log_.actions["drop-mid-call"];
            break;
          case Action::cancel: {  // cancel a generate item the model is working on
            std::vector<std::string> running;
            {
              std::lock_guard<std::mutex> lock(state_->mu);
              for (const auto& id : state_->generating) {
                if (!cancelled.count(id)) running.push_back(id);
              }
            }
            // Only an item with outputs posted: the fake never offers it again.
            std::erase_if(running,
                          [&](const std::string& id) { return fake_->output_count(id) == 0; });
            if (running.empty()) break;
            const std::string id =
                running[static_cast<size_t>(uniform(0, long(running.size()) - 1))];
            cancelled.insert(id);
            log_.cancellations.push_back({id, fake_->send_cancellation(id)});
            ++log_.actions["cancel"];
            break;
          }
          case Action::big_output: {  // an output close to the size limit, one at a time
            if (bigs >= kBigOutputs) break;
            if (!last_big.empty() && fake_->output_count(last_big) == 0) break;
            ItemPlan s;
            s.kind = Kind::predict;
            s.big = uniform(kBigMin, kBigMax);
            s.id = encode(prefix, ++n, s);
            last_big = s.id;
            fake_->enqueue(make_unit(s));
            log_.items.push_back(std::move(s));
            ++bigs;
            ++log_.actions["big-output"];
            break;
          }
        }
        note_recorded(log_.cancellations, first_unsettled);
        // Pacing of the fault schedule (not a synchronisation).
        std::this_thread::sleep_for(pace);
      }
    } catch (const std::exception& e) {
      log_.error = e.what();
    }
  }

  std::shared_ptr<SoakState> state_ = std::make_shared<SoakState>();
  DriverLog log_;
  std::thread driver_;
  std::atomic<bool> driver_stop_{false};
};

TEST_F(SoakTest, FourLoopsUnderRandomFaultsAnswerEveryItemOncePerDispatch) {
  static std::atomic<int> run{0};
  const std::uint64_t seed = soak_seed();
  const double seconds = soak_seconds(kDefaultSeconds);
  const std::string seed_line = "soak seed: " + std::to_string(seed);
  std::printf("%s (replay with QP_SOAK_SEED=%llu; %.1f s)\n", seed_line.c_str(),
              static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);
  SCOPED_TRACE(seed_line);
  const std::string prefix = "soak" + std::to_string(++run) + "." + std::to_string(seed % 1000000);

  std::multiset<std::string> threads_before;
  for (auto& name : qp::utils::live_thread_names()) threads_before.insert(name);

  start_runner(4, [st = state_](TestRunner& r) {
    r.predict_fn = soak_predict;
    r.generate_fn = [st](api::RunnerItem req) { return soak_generate(st, std::move(req)); };
    r.stream_fn = [](qp::Generator<api::RunnerItem> requests) {
      return soak_stream(std::move(requests));
    };
  });
  ASSERT_TRUE(fake_->wait_control_calls(1, 10s));

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  driver_ = std::thread([this, seed, end, prefix] { drive(seed, end, prefix); });
  driver_.join();
  ASSERT_EQ(log_.error, "") << "the driver failed";

  // Quiet: every script was taken and every item has a message posted for
  // it (each answer, failures included, begins with one; an item is offered
  // again only while it has none), so no fault and no re-offer can follow.
  std::vector<std::string> silent;
  const bool quiet = fake_->wait_until(
      [&] {
        if (fake_->pending_work() != 0 || fake_->pending_scripts() != 0) return false;
        silent.clear();
        for (const auto& s : log_.items) {
          if (fake_->output_count(s.id) == 0) silent.push_back(s.id);
        }
        return silent.empty();
      },
      90s);
  ASSERT_TRUE(quiet) << fake_->pending_work() << " items queued, " << fake_->pending_scripts()
                     << " scripts queued, never answered: " << ::testing::PrintToString(silent);

  // The last wave: the runner is stopped while generate items are in the
  // model. An orderly stop lets every turn in progress finish its item; what
  // is still queued then is never handed out.
  std::set<std::string> last_wave;
  {
    std::vector<WorkUnit> units;
    for (int i = 0; i < 4; ++i) {
      ItemPlan s;
      s.kind = Kind::generate;
      s.inputs = 1 + i % 2;
      s.count = 150 + 50 * i;
      s.id = encode(prefix, 1'000'000'000 + i, s);
      last_wave.insert(s.id);
      units.push_back(make_unit(s));
      log_.items.push_back(std::move(s));
    }
    fake_->enqueue_all(std::move(units));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(state_->mu);
    return !state_->generating.empty();
  }));
  const auto stop_started = Clock::now();
  runner_->stop();
  runner_thread_.join();
  const auto stop_took = Clock::now() - stop_started;
  std::printf("stop() and the end of start() took %.3f s\n",
              std::chrono::duration<double>(stop_took).count());
  EXPECT_LT(stop_took, kStopBound);
  EXPECT_EQ(start_error_, std::nullopt);
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->open_calls(CallKind::work) == 0; }, 10s));

  // No thread of the runner is left (work loops, abort pool, control
  // connection, stub refresh), and no child process.
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = new_threads(threads_before)).empty(); }, 15s))
      << ::testing::PrintToString(left);
  EXPECT_THAT(child_processes(), ::testing::IsEmpty());

  // ----------------------------------------------------- every dispatch
  std::map<std::string, ItemPlan> plans;
  for (const auto& s : log_.items) plans.emplace(s.id, s);
  size_t scan_from = 0;  // the runner has stopped: no id can drop out any more
  note_recorded(log_.cancellations, scan_from);
  std::set<std::string> recorded_cancellations;
  for (const auto& c : log_.cancellations) {
    if (c.recorded) recorded_cancellations.insert(c.id);
  }
  const auto calls = fake_->calls(CallKind::work);
  struct ItemOutcome {
    int dispatches = 0;
    int final_dispatches = 0;  // those after which the fake did not offer it again
    bool answered = false;
    // generate: the largest pass posted on each dispatch, by the turn's
    // request id
    std::map<std::string, int> max_pass;
    int fault_dispatches = 0;  // ended first by the platform with an error status
  };
  std::map<std::string, ItemOutcome> outcomes;
  int faults_on_items = 0, restarts_on_items = 0, cancelled_dispatches = 0, answered_dispatches = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE("call " + std::to_string(call.seq) + " item '" + call.item_id.value_or("") + "'");
    ASSERT_TRUE(call.final_status.has_value());
    if (!call.messages.empty()) {
      EXPECT_EQ(call.messages[0].status().code(), api::RUNNER_STREAM_START);
      EXPECT_EQ(call.messages[0].runner_item_id(), "");
    }
    if (!call.item_id) {
      EXPECT_LE(call.messages.size(), 1u) << "messages on a call that carried no item";
      continue;
    }
    const std::string& id = *call.item_id;
    auto plan_it = plans.find(id);
    ASSERT_NE(plan_it, plans.end()) << "an item the soak never queued";
    const ItemPlan& s = plan_it->second;
    ItemOutcome& outcome = outcomes[id];
    ++outcome.dispatches;
    const std::string turn = call.metadata_value("x-request-id").value_or("");
    outcome.max_pass.emplace(turn, -1);
    if (!call.reoffered) ++outcome.final_dispatches;

    // Only its own item's answer, in order, at most one failure and nothing after it.
    size_t outputs = 0, failures = 0;
    for (size_t k = 1; k < call.messages.size(); ++k) {
      const auto& m = call.messages[k];
      ASSERT_EQ(m.runner_item_id(), id) << "message " << k << " went to the wrong item";
      ASSERT_EQ(failures, 0u) << "message " << k << " after the failure";
      const std::string why = check_answer_message(s, k - 1, m);
      ASSERT_EQ(why, "") << "message " << k;
      if (is_failure(m)) {
        ++failures;
      } else {
        ++outputs;
        if (s.kind == Kind::generate) {
          int& max_pass = outcome.max_pass[turn];
          max_pass = std::max(max_pass, int(k) - 1);
        }
      }
    }
    const bool runner_ended = call.half_closed && !call.cancelled_by_client;
    const bool platform_fault = !call.half_closed && !call.cancelled_by_client &&
                                call.final_status->code != grpc::StatusCode::OK;
    if (runner_ended && outputs + failures == 0 && recorded_cancellations.count(id)) {
      // Handed out again after its cancellation was recorded (the platform
      // re-offered it as the cancellation arrived): refused, the runner ends
      // its side at once.
      ++cancelled_dispatches;
    } else if (runner_ended) {
      // Exactly one terminal answer, and the whole answer.
      const Expected e = expected_answer(s);
      EXPECT_EQ(outputs, e.outputs) << "outputs of an answered dispatch";
      EXPECT_EQ(failures, e.throws ? 1u : 0u) << "failures of an answered dispatch";
      outcome.answered = true;
      ++answered_dispatches;
    } else if (platform_fault) {
      ++faults_on_items;
      ++outcome.fault_dispatches;
      if (call.final_status->details == "fake platform stopped") ++restarts_on_items;
      // A predict output that arrived before the fault is the item's answer.
      if (s.kind == Kind::predict && outputs + failures == 1) outcome.answered = true;
    } else {
      ASSERT_TRUE(call.cancelled_by_client) << "final status " << call.final_status->code;
      EXPECT_TRUE(recorded_cancellations.count(id))
          << "the runner cancelled the call of an item that was not cancelled";
      ++cancelled_dispatches;
    }
  }

  // ------------------------------------------------------- every item
  int lost_to_faults = 0;
  for (const auto& s : log_.items) {
    SCOPED_TRACE("item " + s.id);
    auto it = outcomes.find(s.id);
    if (it == outcomes.end() && last_wave.count(s.id)) continue;  // still queued at the stop
    ASSERT_NE(it, outcomes.end()) << "never handed out";
    // Each dispatch but one put the item back in the queue, and some later
    // dispatch took it from there.
    EXPECT_EQ(it->second.final_dispatches, 1) << "of " << it->second.dispatches << " dispatches";
    if (!it->second.answered && !recorded_cancellations.count(s.id)) {
      // Outputs were posted before a platform fault, so the platform does not
      // offer it again: a streamed answer cut short, never a predict item.
      EXPECT_NE(s.kind, Kind::predict) << "a predict item never answered";
      ++lost_to_faults;
    }
  }

  // ------------------------------------------------------- cancellations
  std::map<std::string, int> callback_calls;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(state_->mu);
    callback_calls.clear();
    for (const auto& id : state_->aborted) ++callback_calls[id];
    return std::all_of(recorded_cancellations.begin(), recorded_cancellations.end(),
                       [&](const std::string& id) { return callback_calls.count(id) > 0; });
  }));
  for (const auto& [id, n] : callback_calls) {
    const int recorded = recorded_cancellations.count(id) ? 1 : 0;
    EXPECT_GE(n, recorded) << "abort callback calls for " << id;
    EXPECT_LE(n, recorded + outcomes[id].fault_dispatches)
        << "abort callback calls for " << id << " (cancelled: " << recorded << ", dispatches lost to "
        << "platform faults: " << outcomes[id].fault_dispatches << ")";
  }
  std::map<std::pair<std::string, std::string>, int> first_after;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    first_after = state_->first_pass_after_record;
  }
  int cancellations_met_the_model = 0;
  for (const auto& id : recorded_cancellations) {
    bool met = false;
    for (auto seen = first_after.lower_bound({id, ""}); seen != first_after.end() && seen->first.first == id;
         ++seen) {
      met = true;
      const std::string& turn = seen->first.second;
      const auto& passes = outcomes[id].max_pass;
      auto posted = passes.find(turn);
      ASSERT_NE(posted, passes.end()) << id << ": the model ran on turn '" << turn
                                      << "', which is none of the item's calls";
      EXPECT_LT(posted->second, seen->second + 10)
          << id << ": posted past its abort test on the dispatch of turn " << turn
          << " (first pass after the cancellation: " << seen->second << ")";
    }
    if (met) ++cancellations_met_the_model;
  }

  std::string actions;
  for (const auto& [name, count] : log_.actions) {
    actions += " " + name + "=" + std::to_string(count);
  }
  const auto unsent = std::count_if(log_.cancellations.begin(), log_.cancellations.end(),
                                    [](const Cancellation& c) { return c.sent_on == 0; });
  std::printf("%s: %zu items over %zu work calls\n", seed_line.c_str(), log_.items.size(),
              calls.size());
  std::printf(
      "  dispatches: %d answered, %d ended by platform faults (%d by restarts), %d cancelled\n",
      answered_dispatches, faults_on_items, restarts_on_items, cancelled_dispatches);
  std::printf("  cancellations: %zu sent (%d on no control call), %zu recorded, %d met the model\n",
              log_.cancellations.size(), static_cast<int>(unsent), recorded_cancellations.size(),
              cancellations_met_the_model);
  std::printf("  streamed answers cut short by faults: %d\n  actions:%s\n", lost_to_faults,
              actions.c_str());
}

}  // namespace
}  // namespace quelvora::testing

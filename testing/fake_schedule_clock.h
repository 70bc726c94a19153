// FakeScheduleClock: a ScheduleClock whose time the test sets;
// SettableScheduleClock, whose time the test sets but whose waits are real;
// and HeldScheduleClock, a SettableScheduleClock whose readings the test can
// hold.
//
// utc_now() returns the time the test set. A wait either passes at once in
// fake time or blocks for real:
//  - while the time after the wait would not pass the advance limit (none by
//    default), wait_for() records the timeout, moves the time forward by it
//    and returns whether `stop` is set, without blocking;
//  - beyond the limit it counts as parked and blocks on `stop` in real time
//    (at most `park_timeout`, a guard against a broken test), so a test can
//    stop a thread that waits there, or inspect the state it reached.
// Waits of zero or less never park. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"

namespace quelvora::testing {

class FakeScheduleClock : public quelvora_protocol::utils::auto_annotation_task::ScheduleClock {
 public:
  using Micros = std::chrono::microseconds;

  explicit FakeScheduleClock(time_point now) : now_(now) {}

  // A time on an arbitrary fixed day: h:m:s plus `us` microseconds, UTC.
  static time_point at(int h, int m, int s = 0, long long us = 0) {
    using namespace std::chrono;
    return time_point(sys_days(year{2024} / March / 1)) + hours(h) + minutes(m) + seconds(s) +
           Micros(us);
  }

  time_point utc_now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  bool wait_for(const quelvora_protocol::utils::Event& stop, Micros timeout) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop.is_set()) return true;
      if (timeout <= Micros(0)) {
        waits_.push_back(timeout);
        return false;
      }
      if (!limit_ || now_ + timeout <= *limit_) {
        waits_.push_back(timeout);
        now_ += timeout;
        return stop.is_set();
      }
      ++parked_;
    }
    const bool stopped = stop.wait_for(park_timeout);
    std::lock_guard<std::mutex> lock(mu_);
    --parked_;
    return stopped;
  }

  void set(time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }
  // Waits that would move the time beyond `limit` park instead.
  void set_advance_limit(std::optional<time_point> limit) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = limit;
  }
  // Every wait parks.
  void freeze() { set_advance_limit(utc_now()); }

  // The timeouts of the waits that passed in fake time, in order.
  std::vector<Micros> waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // Number of threads blocked in a parked wait now.
  int parked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_;
  }

  std::chrono::seconds park_timeout{60};

 private:
  mutable std::mutex mu_;
  mutable time_point now_;
  std::optional<time_point> limit_;
  mutable std::vector<Micros> waits_;
  mutable int parked_ = 0;
};

// A schedule clock whose time of day the test sets and whose waits pass in
// real time: the refresher then notices a change of the time within one
// (shrunk) refresh interval.
class SettableScheduleClock : public quelvora_protocol::utils::auto_annotation_task::ScheduleClock {
 public:
  explicit SettableScheduleClock(time_point now) : now_(now) {}
  time_point utc_now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  bool wait_for(const quelvora_protocol::utils::Event& stop, std::chrono::microseconds timeout) const override {
    if (timeout <= std::chrono::microseconds(0)) return stop.is_set();
    return stop.wait_for(timeout);
  }
  void set(time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
};

// A schedule clock whose readings the test can hold: after hold_at(t) the
// time reads t, but every reading waits until release(). Waits pass in real
// time, as with SettableScheduleClock.
class HeldScheduleClock : public SettableScheduleClock {
 public:
  using SettableScheduleClock::SettableScheduleClock;
  time_point utc_now() const override {
    {
      std::unique_lock<std::mutex> lock(hold_mu_);
      if (holding_) {
        held.set();
        // A broken test gives up after a while.
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return !holding_; });
      }
    }
    return SettableScheduleClock::utc_now();
  }
  // Holds first: no reading sees `now` before the release.
  void hold_at(time_point now) {
    {
      std::lock_guard<std::mutex> lock(hold_mu_);
      holding_ = true;
    }
    set(now);
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(hold_mu_);
      holding_ = false;
    }
    released_.notify_all();
  }
  // Set once a reading waits.
  mutable quelvora_protocol::utils::Event held;

 private:
  mutable std::mutex hold_mu_;
  mutable std::condition_variable released_;
  bool holding_ = false;  // guarded by hold_mu_
};

}  // namespace quelvora::testing

#include "opcua/client/keep_alive.h"

namespace fl::opcua {

// Shared with the loop's timers, which may run after the KeepAlive is gone.
struct KeepAlive::State {
  EventLoop* loop;  // not owned: the session's, which outlives the keep-alive
  KeepAliveOptions options;
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  EventLoop::TimerId timer GUARDED_BY(mu) = 0;
};

KeepAlive::KeepAlive(EventLoop& loop, KeepAliveOptions options)
    : state_(std::make_shared<State>()) {
  state_->loop = &loop;
  state_->options = std::move(options);
  Clock::TimePoint due = state_->loop->clock()->Now() + state_->options.interval;
  Schedule(state_, due, due);
}

KeepAlive::~KeepAlive() { Stop(); }

void KeepAlive::Stop() {
  MutexLock lock(&state_->mu);
  state_->stopped = true;
  state_->loop->Cancel(state_->timer);
}

void KeepAlive::Schedule(const std::shared_ptr<State>& state, Clock::TimePoint due,
                         Clock::TimePoint at) {
  MutexLock lock(&state->mu);
  if (state->stopped) return;
  state->timer = state->loop->At(at, [state, due] { Tick(state, due); });
}

void KeepAlive::Tick(const std::shared_ptr<State>& state, Clock::TimePoint due) {
  {
    MutexLock lock(&state->mu);
    if (state->stopped) return;
  }
  const KeepAliveOptions& o = state->options;
  const Clock::TimePoint now = state->loop->clock()->Now();
  if (o.ready && !o.ready() && now < due + o.patience) {
    Schedule(state, due, std::min(now + o.recheck, due + o.patience));
    return;
  }
  Status probed = o.probe();
  if (!probed.ok()) {
    {
      MutexLock lock(&state->mu);
      if (state->stopped) return;
      state->stopped = true;
    }
    o.on_failure(probed.error());
    return;
  }
  Schedule(state, due + o.interval, due + o.interval);
}

}  // namespace fl::opcua

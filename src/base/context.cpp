#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvane {
namespace detail {

// The cancellable part of a context. Lock order: a node's mutex is never held
// while another node's mutex is taken, nor while callbacks run; the clock's
// own lock may be taken under it (reading the time, asking for a call).
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  explicit CancelNode(std::shared_ptr<const TimeSource> c) : clock(std::move(c)) {}

  const std::shared_ptr<const TimeSource> clock;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // While callbacks run, unsubscribing from another thread waits for them, so
  // that a callback never runs after its subscription is gone.
  bool firing = false;
  std::thread::id firing_thread;
  DoneSubscription parent_subscription;

  void end(Error why) {
    std::map<uint64_t, std::function<void()>> to_call;
    {
      std::lock_guard lock(m);
      if (ended) return;
      ended = true;
      err = std::move(why);
      to_call.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : to_call) fn();
    {
      std::lock_guard lock(m);
      firing = false;
    }
    cv.notify_all();
    // An ended child no longer needs to hear from its parent.
    parent_subscription.reset();
  }

  // Ends the node if its deadline has passed; true when it has ended.
  bool check_ended() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(m);
      if (ended) return true;
      d = deadline;
    }
    if (d && clock->now() >= *d) {
      end(Error::deadline_exceeded());
      return true;
    }
    return false;
  }

  void unsubscribe(uint64_t id) {
    std::unique_lock lock(m);
    callbacks.erase(id);
    if (firing && firing_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !firing; });
    }
  }
};

// Context values form a chain; each link holds one key and value and the
// cancellable node in force at that point.
struct ContextState {
  std::shared_ptr<const TimeSource> clock;
  std::shared_ptr<CancelNode> node;  // null for a context that never ends
  std::shared_ptr<const ContextState> parent;
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

}  // namespace detail

using detail::CancelNode;
using detail::ContextState;

void Canceller::operator()() const {
  if (node_) node_->end(Error::cancelled());
}

void Canceller::operator()(Error cause) const {
  if (node_) node_->end(std::move(cause));
}

DoneSubscription::DoneSubscription(DoneSubscription&& o) noexcept
    : node_(std::move(o.node_)), id_(o.id_) {
  o.id_ = 0;
}

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneSubscription::~DoneSubscription() { reset(); }

void DoneSubscription::reset() {
  if (node_ && id_ != 0) node_->unsubscribe(id_);
  node_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = [] {
    auto state = std::make_shared<ContextState>();
    state->clock = real_time();
    return state;
  }();
  return Context(root);
}

Context Context::background(std::shared_ptr<const TimeSource> clock) {
  auto state = std::make_shared<ContextState>();
  state->clock = std::move(clock);
  return Context(std::move(state));
}

const std::shared_ptr<const TimeSource>& Context::clock() const { return state_->clock; }

std::pair<Context, Canceller> Context::with_deadline(Clock::time_point deadline) const {
  auto node = std::make_shared<CancelNode>(state_->clock);
  std::optional<Clock::time_point> effective = deadline;
  if (auto parent_deadline = this->deadline(); parent_deadline && *parent_deadline < deadline) {
    effective = parent_deadline;
  }
  if (deadline == Clock::time_point::max()) effective = this->deadline();
  node->deadline = effective;

  auto state = std::make_shared<ContextState>();
  state->clock = state_->clock;
  state->node = node;
  state->parent = state_;
  Context child(std::move(state));

  if (state_->node) {
    std::weak_ptr<CancelNode> weak = node;
    std::shared_ptr<CancelNode> parent = state_->node;
    DoneSubscription sub = on_done([weak, parent] {
      if (auto n = weak.lock()) n->end(*parent->err);
    });
    std::lock_guard lock(node->m);
    if (!node->ended) node->parent_subscription = std::move(sub);
  }
  if (effective) {
    // The clock ends the context even if nobody polls it, waking the code
    // that waits through on_done.
    state_->clock->call_at(*effective, [weak = std::weak_ptr<CancelNode>(node)] {
      if (auto n = weak.lock()) n->check_ended();
    });
    node->check_ended();
  }
  return {std::move(child), Canceller(node)};
}

std::pair<Context, Canceller> Context::with_cancel() const {
  return with_deadline(Clock::time_point::max());
}

std::pair<Context, Canceller> Context::with_timeout(Clock::duration timeout) const {
  return with_deadline(state_->clock->now() + timeout);
}

Context Context::with_value_erased(const void* key, std::shared_ptr<void> value) const {
  auto state = std::make_shared<ContextState>();
  state->clock = state_->clock;
  state->node = state_->node;
  state->parent = state_;
  state->key = key;
  state->value = std::move(value);
  return Context(std::move(state));
}

std::shared_ptr<void> Context::value_erased(const void* key) const {
  for (const ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

bool Context::done() const { return state_->node && state_->node->check_ended(); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(state_->node->m);
  return state_->node->err;
}

Result<void> Context::check() const {
  if (auto e = err()) return fail(std::move(*e));
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_->node) return std::nullopt;
  std::lock_guard lock(state_->node->m);
  return state_->node->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  const auto left = *d - state_->clock->now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::wait_until(Clock::time_point t) const {
  const TimeSource& clock = *state_->clock;
  const std::shared_ptr<CancelNode>& node = state_->node;
  if (!node) {
    clock.sleep_until(t);
    return false;
  }
  std::unique_lock lock(node->m);
  // Reaching the deadline ends the node, which wakes this wait; a wait that
  // ends sooner has the clock wake it.
  if (!node->ended && (!node->deadline || t < *node->deadline) && clock.now() < t) {
    clock.call_at(t, [weak = std::weak_ptr<CancelNode>(node)] {
      if (auto n = weak.lock()) {
        // Taking the lock orders this wake-up after the waiter's last look
        // at the time, so it cannot slip in before the waiter sleeps.
        { std::lock_guard wake(n->m); }
        n->cv.notify_all();
      }
    });
  }
  node->cv.wait(lock, [&] { return node->ended || clock.now() >= t; });
  lock.unlock();
  return node->check_ended();
}

bool Context::wait_for(Clock::duration d) const { return wait_until(state_->clock->now() + d); }

void Context::wait() const {
  while (!wait_for(std::chrono::hours(24))) {
  }
}

DoneSubscription Context::on_done(std::function<void()> fn) const {
  const std::shared_ptr<CancelNode>& node = state_->node;
  if (!node) return {};
  if (!node->check_ended()) {
    std::lock_guard lock(node->m);
    if (!node->ended) {
      const uint64_t id = node->next_id++;
      node->callbacks.emplace(id, std::move(fn));
      return DoneSubscription(node, id);
    }
  }
  fn();
  return {};
}

}  // namespace orvane

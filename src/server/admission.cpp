/*
 * Shares a fixed number of places among handlers, all under one mutex. enter takes a free place at
 * once, or else queues a Waiter with its own Notify. Dropping a Permit calls leave, which frees
 * the place and runs hand_on. hand_on counts the chosen waiter as running and marks it granted
 * before notifying, so the place is already the waiter's when it wakes.
 */
#include "server/admission.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace server {

Admission::Permit& Admission::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    if (admission_) admission_->leave(connection_);
    admission_ = o.admission_;
    connection_ = o.connection_;
    o.admission_ = nullptr;
  }
  return *this;
}

Admission::Permit::~Permit() {
  if (admission_) admission_->leave(connection_);
}

asio::awaitable<Admission::Permit> Admission::enter(const void* connection) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(m_);
    if (free_ > 0) {
      --free_;
      ++running_[connection];
      co_return Permit(this, connection);
    }
    me = std::make_shared<Waiter>(Waiter{connection, std::make_shared<signals::Notify>(ex)});
    waiting_.push_back(me);
    ++queued_[connection];
  }
  // Given up (cancelled) before or after its turn came: the turn is not lost.
  struct GiveUp {
    Admission& a;
    std::shared_ptr<Waiter>& me;
    bool entered = false;
    // If the coroutine is destroyed after a grant but before it resumed, the running count and the
    // place are given back and passed on. Before any grant, the waiter only leaves the queue.
    ~GiveUp() {
      if (entered) return;
      std::lock_guard lock(a.m_);
      if (me->granted) {
        if (--a.running_[me->connection] == 0) a.running_.erase(me->connection);
        ++a.free_;
        a.hand_on();
      } else {
        a.waiting_.remove(me);
        a.dequeued(me->connection);
      }
    }
  } give_up{*this, me};
  co_await me->go->wait();
  give_up.entered = true;
  co_return Permit(this, connection);
}

void Admission::leave(const void* connection) {
  std::lock_guard lock(m_);
  if (--running_[connection] == 0) running_.erase(connection);
  ++free_;
  hand_on();
}

void Admission::dequeued(const void* connection) {
  if (--queued_[connection] == 0) queued_.erase(connection);
}

void Admission::hand_on() {
  if (free_ == 0 || waiting_.empty()) return;
  // Example: A has 3 running and 2 queued, asking 5, while B has 1 queued, asking 1, so B's waiter
  // goes first. Ties go to the earliest arrival, because min_element keeps the first.
  const auto asks = [this](const std::shared_ptr<Waiter>& w) {
    auto it = running_.find(w->connection);
    return (it == running_.end() ? std::size_t(0) : it->second) + queued_[w->connection];
  };
  // The first of those whose connection asks for the fewest.
  auto next = std::min_element(waiting_.begin(), waiting_.end(),
                               [&](const auto& a, const auto& b) { return asks(a) < asks(b); });
  auto w = *next;
  waiting_.erase(next);
  dequeued(w->connection);
  --free_;
  ++running_[w->connection];
  w->granted = true;
  w->go->notify();
}

}  // namespace server

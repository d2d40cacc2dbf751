/*
 * Implements the handle's operations over state it shares with the running poller. Events go
 * through a weak sender, so announcing and subscribing find the channel only while the poller task
 * still holds a strong sender. refresh runs the store's refresh on the blocking pool and then
 * wakes the poll loop.
 */
#include "poller/handle.h"

#include <utility>

#include "blocking.h"

namespace poller {

namespace asio = boost::asio;

PollerHandle::PollerHandle(db::Db db, std::shared_ptr<signals::Notify> wakeup,
                           EventChannel::WeakSender events, signals::Watch<bool> active,
                           asio::any_io_executor ex, asio::thread_pool& blocking)
    : db_(std::move(db)),
      wakeup_(std::move(wakeup)),
      events_(std::move(events)),
      active_(std::move(active)),
      ex_(std::move(ex)),
      blocking_(&blocking) {}

void PollerHandle::announce(PollerEvent event) const {
  // upgrade yields nothing once the poller has dropped its senders, and the event is then
  // discarded silently.
  if (auto sender = events_.upgrade()) sender->send(std::move(event));
}

EventReceiver PollerHandle::subscribe() const {
  if (auto sender = events_.upgrade()) return sender->subscribe();
  return EventChannel::closed_receiver(ex_);
}

void PollerHandle::set_active(bool active) const { active_.set(active); }

void PollerHandle::wake() const { wakeup_->notify(); }

asio::awaitable<core::Result<void, db::DbError>> PollerHandle::refresh(model::RefreshScope scope) const {
  auto wakeup = wakeup_;  // the handle may be gone when the store answers
  // The job captures its own copies of db and scope, so it does not depend on this handle while it
  // runs on the pool.
  auto job = [db = db_, scope = std::move(scope)] { return db.refresh(scope, core::Instant::now()); };
  auto made_due = co_await blocking::run_blocking(*blocking_, std::move(job));
  if (!made_due) co_return core::unexpected(std::move(made_due).error());
  wakeup->notify();
  co_return core::Result<void, db::DbError>{};
}

}  // namespace poller

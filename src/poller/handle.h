#pragma once
// What the rest of the process holds of the poller: announce and subscribe to its events,
// set its active flag, make feeds due and wake the poll loop. Cheap to copy; every copy
// acts on the same poller.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/result.h"
#include "db/db.h"
#include "model.h"
#include "poller/event.h"
#include "signals.h"

namespace poller {

inline constexpr std::size_t EVENT_CAPACITY = 256;

using EventChannel = signals::Broadcast<PollerEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

class PollerHandle {
 public:
  // `ex` serves the receivers that `subscribe` makes; store calls of `refresh` run on
  // `blocking`, which must outlive every copy.
  PollerHandle(db::Db db, std::shared_ptr<signals::Notify> wakeup, EventChannel::WeakSender events,
               signals::Watch<bool> active, boost::asio::any_io_executor ex,
               boost::asio::thread_pool& blocking);

  // Sends to every current receiver; dropped when there is none or the poller has stopped.
  void announce(PollerEvent event) const;
  // Gets the events sent from now on; after the poller stopped, a receiver that ends at once.
  EventReceiver subscribe() const;
  // Stores the flag and notifies both loops, also when the value is unchanged.
  void set_active(bool active) const;
  // Makes the scope's feeds due now, then wakes the poll loop; on a store failure it wakes
  // nothing.
  boost::asio::awaitable<core::Result<void, db::DbError>> refresh(model::RefreshScope scope) const;
  // Ends the poll loop's current wait, or the next one when it is busy; wakes that come
  // before it waits again count as one.
  void wake() const;

 private:
  db::Db db_;
  std::shared_ptr<signals::Notify> wakeup_;
  EventChannel::WeakSender events_;
  signals::Watch<bool> active_;
  boost::asio::any_io_executor ex_;
  boost::asio::thread_pool* blocking_;
};

}  // namespace poller

#pragma once
// Thread-safe coordination primitives for coroutines on a multi-threaded io_context:
// a wake-up that stores one permit, a broadcast channel that drops the oldest events for a
// lagging receiver, and a watched value.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace signals {

namespace asio = boost::asio;

// A notification that stores at most one permit: notifying while nobody waits keeps one
// permit (however often), and the next wait consumes it and ends at once.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::use_awaitable); }
  // Takes a stored permit without waiting; false when there was none.
  bool try_take() {
    bool took = false;
    ch_.try_receive([&](boost::system::error_code) { took = true; });
    return took;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

template <class T>
class Broadcast {
  struct State {
    explicit State(asio::any_io_executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) {}
    asio::any_io_executor ex;
    std::size_t capacity;
    std::mutex m;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::size_t senders = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> waiters;

    std::uint64_t next_seq() const { return first_seq + ring.size(); }
  };

 public:
  using Message = std::variant<T, Lagged, Closed>;
  class Receiver;

  // A strong sender keeps the channel open; the channel closes when the last one goes.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender& operator=(Sender o) {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      std::vector<std::shared_ptr<Notify>> wake;
      {
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) {
          s_->closed = true;
          wake = collect(*s_);
        }
      }
      for (auto& n : wake) n->notify();
    }
    // Sends to every receiver; dropped when there is none. Never blocks.
    void send(T value) const { Broadcast::send_to(*s_, std::move(value)); }
    // A new receiver of this channel, for holders that have only a sender.
    Receiver subscribe() const { return Receiver(s_); }

   private:
    std::shared_ptr<State> s_;
  };

  // Does not keep the channel open.
  class WeakSender {
   public:
    WeakSender() = default;
    explicit WeakSender(const std::shared_ptr<State>& s) : s_(s) {}
    std::optional<Sender> upgrade() const {
      auto s = s_.lock();
      if (!s) return std::nullopt;
      {
        std::lock_guard lock(s->m);
        if (s->closed) return std::nullopt;
      }
      return Sender(std::move(s));
    }

   private:
    std::weak_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(std::shared_ptr<State> s) : s_(std::move(s)), notify_(std::make_shared<Notify>(s_->ex)) {
      std::lock_guard lock(s_->m);
      next_ = s_->next_seq();
      s_->waiters.push_back(notify_);
    }
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;

    // The next event, a report of how many were lost, or the end of the channel.
    asio::awaitable<Message> recv() {
      for (;;) {
        if (auto m = try_recv()) co_return std::move(*m);
        co_await notify_->wait();
      }
    }

    std::optional<Message> try_recv() {
      std::lock_guard lock(s_->m);
      if (next_ < s_->first_seq) {
        std::uint64_t missed = s_->first_seq - next_;
        next_ = s_->first_seq;
        return Message(Lagged{missed});
      }
      if (next_ < s_->next_seq()) return Message(s_->ring[static_cast<std::size_t>(next_++ - s_->first_seq)]);
      if (s_->closed) return Message(Closed{});
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> s_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t next_ = 0;
  };

  Broadcast(asio::any_io_executor ex, std::size_t capacity) : s_(std::make_shared<State>(std::move(ex), capacity)) {}

  Sender sender() const { return Sender(s_); }
  WeakSender weak_sender() const { return WeakSender(s_); }
  Receiver subscribe() const { return Receiver(s_); }

  // A receiver of a fresh closed channel, which ends at once.
  static Receiver closed_receiver(asio::any_io_executor ex) {
    Broadcast b(std::move(ex), 1);
    b.s_->closed = true;
    return b.subscribe();
  }

 private:
  static std::vector<std::shared_ptr<Notify>> collect(State& s) {
    std::vector<std::shared_ptr<Notify>> out;
    auto& w = s.waiters;
    for (auto it = w.begin(); it != w.end();) {
      if (auto n = it->lock()) {
        out.push_back(std::move(n));
        ++it;
      } else {
        it = w.erase(it);
      }
    }
    return out;
  }

  static void send_to(State& s, T value) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(s.m);
      wake = collect(s);
      if (wake.empty()) return;  // no receiver: the event is dropped
      s.ring.push_back(std::move(value));
      if (s.ring.size() > s.capacity) {
        s.ring.pop_front();
        ++s.first_seq;
      }
    }
    for (auto& n : wake) n->notify();
  }

  std::shared_ptr<State> s_;
};

// A watched value: every store notifies every receiver, whether or not the value changed.
template <class T>
class Watch {
  struct State {
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    std::vector<std::weak_ptr<Notify>> waiters;
  };

 public:
  class Receiver {
   public:
    Receiver(std::shared_ptr<State> s, asio::any_io_executor ex)
        : s_(std::move(s)), notify_(std::make_shared<Notify>(std::move(ex))) {
      std::lock_guard lock(s_->m);
      seen_ = s_->version;
      s_->waiters.push_back(notify_);
    }
    T get() const {
      std::lock_guard lock(s_->m);
      return s_->value;
    }
    // Waits for the next store after the last one this receiver saw.
    asio::awaitable<void> changed() {
      for (;;) {
        {
          std::lock_guard lock(s_->m);
          if (s_->version != seen_) {
            seen_ = s_->version;
            co_return;
          }
        }
        co_await notify_->wait();
      }
    }
    // Waits until the value satisfies `pred`.
    template <class Pred>
    asio::awaitable<void> wait_for(Pred pred) {
      for (;;) {
        {
          std::lock_guard lock(s_->m);
          seen_ = s_->version;
          if (pred(s_->value)) co_return;
        }
        co_await changed();
      }
    }

   private:
    std::shared_ptr<State> s_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t seen_ = 0;
  };

  explicit Watch(T initial) : s_(std::make_shared<State>()) { s_->value = std::move(initial); }

  void set(T value) const {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(s_->m);
      s_->value = std::move(value);
      ++s_->version;
      for (auto& w : s_->waiters)
        if (auto n = w.lock()) wake.push_back(std::move(n));
    }
    for (auto& n : wake) n->notify();
  }
  T get() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  Receiver subscribe(asio::any_io_executor ex) const { return Receiver(s_, std::move(ex)); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace signals

#pragma once
// One accepted connection, served on a serial executor (a connection loop, or a strand):
// HTTP/1.1, or HTTP/2 when the client opens with the HTTP/2 connection preface.
#include "shutdown.h"
#include "server/admission.h"
#include "server/body_budget.h"
#include "server/guard.h"
#include "server/http.h"
#include "server/limits.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace server::detail {

// What a connection is doing, as the accept loop sees it when a new client needs its place.
enum class Activity : unsigned char {
  waiting,   // for a request, or for the rest of its header: gives way first
  moving,    // a body coming in or an answer (an event stream, say) going out, at the client's
             // pace: gives way next
  handling,  // a handler runs for it: never closed for another
};

struct Connection {
  const Handler& handler;
  const Guard& guard;
  // This connection's own stop: cancelled at shutdown, when a request header or an idle wait
  // takes too long, and to make room for a new connection. Whatever cancels it, a request
  // taken on is still answered and the connection then closes.
  larkspindle::shutdown::ShutdownToken token;
  // Ends the connection at once, the request in hand or not: a body that stopped arriving, an
  // answer the client does not take, a connection that gives its place to a new one.
  larkspindle::shutdown::ShutdownToken abandon;
  Limits limits;
  std::shared_ptr<std::atomic<Activity>> activity =
      std::make_shared<std::atomic<Activity>>(Activity::waiting);
  // Whose turn it is to run a handler; none lets every request run at once.
  Admission* admission = nullptr;
  // Shared by the bodies of every connection; none leaves them to their own limit.
  BodyBudget* budget = nullptr;

  void set(Activity a) const { *activity = a; }
};

inline constexpr std::size_t kHeaderLimit = 16 * 1024;

struct Handled {
  Response response;
  std::exception_ptr failed;  // what the handler threw
};

// Runs the handler. What it throws is handed on, so that a race with it still ends (a race
// waits for one that succeeds: a throwing handler would wait for its client to give up).
inline boost::asio::awaitable<Handled> run_caught(const Handler& handler, Request req) {
  Handled out;
  try {
    out.response = co_await handler.handle(std::move(req));
  } catch (...) {
    out.failed = std::current_exception();
  }
  co_return out;
}

// Cancels a connection's token when its time is up, unless started again or stopped first.
// A connection starts and stops its deadlines for every request and every slice of an answer:
// those only move the time, and the timer's wait is replaced only when the new time comes
// before it. Replacing it posts the cancelled wait, which wakes another thread each time.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ~Deadline() { state_->timer.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void start(std::chrono::milliseconds after, const larkspindle::shutdown::ShutdownToken& token) {
    auto& s = *state_;
    s.due = std::chrono::steady_clock::now() + after;
    s.token = token;
    s.armed = true;
    // A wait that ends sooner goes on to the new time by itself.
    if (s.waiting && s.timer.expiry() <= s.due) return;
    s.timer.expires_at(s.due);  // a wait still pending ends as aborted
    wait(state_);
  }
  void stop() { state_->armed = false; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point due;
    std::optional<larkspindle::shutdown::ShutdownToken> token;
    bool armed = false;
    bool waiting = false;  // a wait of the timer is under way
  };

  // Runs on the timer's executor, as start and stop do.
  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec) return;  // replaced by a sooner one, or the deadline has gone
      auto& s = *state;
      s.waiting = false;
      if (!s.armed) return;
      if (std::chrono::steady_clock::now() < s.due) {
        s.timer.expires_at(s.due);
        wait(state);
        return;
      }
      s.armed = false;
      s.token->cancel();
    });
  }

  std::shared_ptr<State> state_;
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Connection conn);
// Takes over after the preface has been seen; `received` holds the bytes read so far.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         Connection conn);

}  // namespace server::detail

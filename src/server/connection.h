#pragma once
// One accepted connection, served on its own strand: HTTP/1.1, or HTTP/2 when the client
// opens with the HTTP/2 connection preface.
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
#include <memory>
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

// Cancels a connection's token when its time is up, unless started again or stopped first.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  void start(std::chrono::milliseconds after, const larkspindle::shutdown::ShutdownToken& token) {
    timer_.expires_after(after);  // a wait still pending ends as aborted
    timer_.async_wait([token](const boost::system::error_code& ec) {
      if (!ec) token.cancel();
    });
  }
  void stop() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Connection conn);
// Takes over after the preface has been seen; `received` holds the bytes read so far.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         Connection conn);

}  // namespace server::detail

// HTTP/2 with prior knowledge through nghttp2. The session lives on the connection's strand:
// a reader feeds it the peer's bytes, a writer drains what it wants to send, and every request
// is answered by a coroutine of its own on the same strand.
#include "server/connection.h"

#include "server/body_pace.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/core/string.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace server::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Bytes go out in chunks of this size; each slice of an answer this long must be taken
// within the write time-out.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Answers that a connection's client has not taken yet: while it holds this much, its streams
// wait before they run a handler or take the next piece of a streamed answer.
constexpr std::size_t kBacklog = 64 * 1024;
// Empty DATA frames that do not end their stream cost the peer nothing; beyond this many on
// one connection they are taken for a flood.
constexpr std::size_t kEmptyDataFrames = 256;

// An answer's bytes not yet handed to nghttp2, in the pieces they came in: a new piece is
// queued, and nothing waiting is copied.
class Backlog {
 public:
  void push(std::string piece) {
    size_ += piece.size();
    if (!piece.empty()) pieces_.push_back(std::move(piece));
  }
  // Bytes that outlive the connection, or that `keep` holds until they are sent, sent from
  // where they are.
  void push_static(std::string_view bytes, std::shared_ptr<const std::string> keep = {}) {
    size_ += bytes.size();
    static_ = bytes;
    kept_ = std::move(keep);
  }
  // Moves up to `n` bytes to `out`; how many.
  std::size_t take(uint8_t* out, std::size_t n) {
    std::size_t done = std::min(n, static_.size());
    if (done > 0) std::memcpy(out, static_.data(), done);
    static_.remove_prefix(done);
    while (done < n && !pieces_.empty()) {
      const auto& front = pieces_.front();
      const auto k = std::min(n - done, front.size() - offset_);
      std::memcpy(out + done, front.data() + offset_, k);
      done += k;
      offset_ += k;
      if (offset_ == front.size()) {
        pieces_.pop_front();
        offset_ = 0;
      }
    }
    size_ -= done;
    return done;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // What of it is held in memory for this stream alone: static and shared bytes are not.
  std::size_t held() const { return size_ - static_.size(); }

 private:
  std::string_view static_;
  std::shared_ptr<const std::string> kept_;
  std::deque<std::string> pieces_;
  std::size_t offset_ = 0;  // into pieces_.front()
  std::size_t size_ = 0;
};

struct Stream {
  Stream(const asio::any_io_executor& ex, const Limits& limits)
      : pace(limits.body_rate, limits.body_grace), room(ex) {}

  enum class Phase {
    arriving,   // its request is still coming in, at the pace it must keep
    queued,     // waits until the client has taken more of the connection's answers
    handling,   // a handler runs for it
    answering,  // its answer goes out at the client's pace
  };

  // Its answer has bytes (or its end) that nghttp2 has not taken.
  bool owes() const { return phase == Phase::answering && has_body && !done && (ended || !backlog.empty()); }

  Request request;
  BodyBudget::Share body_share;
  BodyPace pace;
  std::string authority;
  std::size_t header_bytes = 0;
  Phase phase = Phase::arriving;
  bool has_body = false;  // its answer was submitted with a body
  Backlog backlog;
  bool ended = false;  // no byte will follow the backlog
  bool done = false;   // its end has been handed to nghttp2
  bool reset = false;  // for overstaying, and closes once that is sent
  // The next slice of the answer must be taken by then; `slice` counts what was since.
  Clock::time_point due;
  std::size_t slice = 0;
  asio::steady_timer room;  // woken when the connection's backlog shrinks
  asio::cancellation_signal stop_body;
  larkspindle::shutdown::ShutdownToken closed;  // cancelled when the stream closes, reset or not
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, Connection conn)
      : socket_(std::move(socket)),
        conn_(conn),
        wake_(socket_.get_executor()),
        idle_(socket_.get_executor()),
        deadline_(socket_.get_executor()),
        stall_(socket_.get_executor()) {}
  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string received);

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                           size_t len, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* self);
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* self);

  bool start_session();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  void dispatch(int32_t id, const std::shared_ptr<Stream>& stream);
  asio::awaitable<void> respond(std::shared_ptr<Http2Connection> self, int32_t id,
                                std::shared_ptr<Stream> stream);
  void submit(int32_t id, Stream& stream, Response& res, bool head);
  bool open(int32_t id) const { return !dead_ && streams_.contains(id); }
  // Adds to what the stream's answer holds unsent.
  void hold(Stream& stream, std::string piece);
  asio::awaitable<bool> room_for(int32_t id, Stream& stream);
  void offer_room();
  Clock::time_point reset_overdue();
  void stop();
  void watch_waiting();
  void wake_writer() {
    wake_pending_ = true;
    wake_.cancel();
  }

  tcp::socket socket_;
  Connection conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  bool wake_pending_ = false;
  asio::steady_timer idle_;  // signalled when the last request coroutine ends
  std::size_t responding_ = 0;
  std::size_t held_ = 0;  // what the backlogs of all streams hold
  std::size_t empty_frames_ = 0;
  Deadline deadline_;  // of a connection that waits
  Deadline stall_;     // of an answer that does not go out
  bool writing_ = false;
  bool dead_ = false;      // the socket failed or the session gave up
  bool stopping_ = false;  // GOAWAY submitted
};

Http2Connection* from(void* p) { return static_cast<Http2Connection*>(p); }

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream = std::make_shared<Stream>(from(p)->socket_.get_executor(), from(p)->conn_.limits);
    if (auto* budget = from(p)->conn_.budget) stream->body_share = budget->share();
    from(p)->streams_[frame->hd.stream_id] = std::move(stream);
  }
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* n,
                               size_t nlen, const uint8_t* v, size_t vlen, uint8_t, void* p) {
  auto it = from(p)->streams_.find(frame->hd.stream_id);
  if (it == from(p)->streams_.end() || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream& s = *it->second;
  s.header_bytes += nlen + vlen;
  if (s.header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view name(reinterpret_cast<const char*>(n), nlen);
  std::string value(reinterpret_cast<const char*>(v), vlen);
  if (name == ":method") {
    s.request.method = std::move(value);
  } else if (name == ":path") {
    s.request.target = std::move(value);
  } else if (name == ":authority") {
    s.authority = std::move(value);
  } else if (!name.starts_with(':')) {
    s.request.headers.add(std::string(name), std::move(value));
  }
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                   size_t len, void* p) {
  auto it = from(p)->streams_.find(id);
  if (it == from(p)->streams_.end()) return 0;
  it->second->pace.arrived(len);
  Request& req = it->second->request;
  if (req.body_state != Request::Body::complete) return 0;
  if (req.body.size() + len > kBodyLimit) {
    req.body_state = Request::Body::too_large;
  } else if (req.body.capacity() < req.body.size() + len) {
    // The string grows as it would by itself, but paid from the budget first.
    const auto want = std::min(kBodyLimit, std::max(2 * req.body.capacity(), req.body.size() + len));
    auto& share = it->second->body_share;
    if (!share.grow_to(want)) {
      req.body_state = Request::Body::refused;
    } else {
      req.body.reserve(want);
    }
  }
  if (req.body_state != Request::Body::complete) {
    std::string().swap(req.body);
    it->second->body_share.release();
    return 0;
  }
  req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
  if (frame->hd.type == NGHTTP2_DATA && frame->hd.length == 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      ++from(p)->empty_frames_ > kEmptyDataFrames) {
    // The session says why it ends, and reads no more.
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = from(p)->streams_.find(frame->hd.stream_id);
    if (it != from(p)->streams_.end()) from(p)->dispatch(it->first, it->second);
  }
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* p) {
  auto it = from(p)->streams_.find(id);
  if (it == from(p)->streams_.end()) return 0;
  auto stream = it->second;
  from(p)->streams_.erase(it);
  from(p)->held_ -= stream->backlog.held();
  stream->backlog = {};
  stream->stop_body.emit(asio::cancellation_type::terminal);
  stream->closed.cancel();
  from(p)->offer_room();
  from(p)->watch_waiting();
  return 0;
}

ssize_t Http2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source* source, void* p) {
  auto& s = *static_cast<Stream*>(source->ptr);
  if (s.backlog.empty() && !s.ended) return NGHTTP2_ERR_DEFERRED;
  const auto held = s.backlog.held();
  const std::size_t n = s.backlog.take(buf, length);
  from(p)->held_ -= held - s.backlog.held();
  s.slice += n;
  if (s.slice >= kWriteChunk) {
    s.slice = 0;
    s.due = Clock::now() + from(p)->conn_.limits.write_timeout;
  }
  if (s.backlog.empty() && s.ended) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    s.done = true;
  }
  return ssize_t(n);
}

bool Http2Connection::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  const int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kStreamsPerConnection}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

void Http2Connection::stop() {
  if (stopping_ || dead_) return;
  stopping_ = true;
  watch_waiting();
  if (*conn_.activity == Activity::waiting) {
    // Nothing taken on: a request still arriving is dropped, and the session ends once the
    // goodbye is out.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  } else {
    // Streams up to the last one seen are still answered; the client opens no new ones.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  wake_writer();
}

// With no stream open the connection waits for one, within the idle time-out; a request
// still arriving keeps its pace (see reset_overdue).
void Http2Connection::watch_waiting() {
  const auto any = [this](Stream::Phase phase) {
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) { return s.second->phase == phase; });
  };
  // Answers go at the client's pace, so a connection that runs no handler gives way.
  if (!writing_) {
    conn_.set(any(Stream::Phase::handling)                                          ? Activity::handling
              : any(Stream::Phase::queued) || any(Stream::Phase::answering) ? Activity::moving
                                                                                    : Activity::waiting);
  }
  if (!streams_.empty() || stopping_) {
    deadline_.stop();
  } else {
    deadline_.start(conn_.limits.idle_timeout, conn_.token);
  }
}

// Resets the streams that overstay: a request that falls behind its pace, and an answer of
// which the client takes no slice within the write time-out (an event stream that cannot keep
// up included). When the next one will be due.
Clock::time_point Http2Connection::reset_overdue() {
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (const auto& [id, s] : streams_) {
    const auto due = s->phase == Stream::Phase::arriving ? s->pace.due() : s->owes() ? s->due : Clock::time_point::max();
    if (due > now) {
      next = std::min(next, due);
    } else if (!s->reset) {
      s->reset = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  return next;
}

void Http2Connection::hold(Stream& stream, std::string piece) {
  if (stream.backlog.empty()) {
    stream.due = Clock::now() + conn_.limits.write_timeout;
    stream.slice = 0;
  }
  held_ += piece.size();
  stream.backlog.push(std::move(piece));
}

// Waits while the connection holds kBacklog of answers unsent; false when the stream has
// closed.
asio::awaitable<bool> Http2Connection::room_for(int32_t id, Stream& stream) {
  while (held_ >= kBacklog) {
    stream.room.expires_at(asio::steady_timer::time_point::max());
    co_await (stream.room.async_wait(tuple_awaitable) || stream.closed.wait());
    if (!open(id)) co_return false;
  }
  co_return open(id);
}

void Http2Connection::offer_room() {
  if (held_ >= kBacklog) return;
  for (const auto& [id, s] : streams_) s->room.cancel();
}

asio::awaitable<void> Http2Connection::reader() {
  std::array<uint8_t, 16384> buf;
  while (!dead_ && nghttp2_session_want_read(session_)) {
    boost::system::error_code ec;
    std::size_t n = 0;
    watch_waiting();
    // Abandoned (given way to a new client), the connection ends at once, streams and all.
    if (!stopping_) {
      auto r = co_await (socket_.async_read_some(asio::buffer(buf), tuple_awaitable) ||
                         conn_.token.wait() || conn_.abandon.wait());
      if (r.index() == 1) {
        stop();
        continue;
      }
      if (r.index() == 2) {
        dead_ = true;
        break;
      }
      std::tie(ec, n) = std::get<0>(r);
    } else {
      auto r = co_await (socket_.async_read_some(asio::buffer(buf), tuple_awaitable) || conn_.abandon.wait());
      if (r.index() == 1) {
        dead_ = true;
        break;
      }
      std::tie(ec, n) = std::get<0>(r);
    }
    if (ec || nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
      dead_ = true;
      break;
    }
    wake_writer();
  }
  deadline_.stop();
  wake_writer();
}

asio::awaitable<void> Http2Connection::writer() {
  std::string out;
  for (;;) {
    out.clear();
    const auto due = reset_overdue();
    while (!dead_ && out.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) dead_ = true;
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), std::size_t(n));
    }
    offer_room();
    if (!out.empty()) {
      // A client that takes nothing for the write time-out loses the connection; meanwhile
      // it gives its place to a new client like an idle one.
      writing_ = true;
      conn_.set(Activity::moving);
      stall_.start(conn_.limits.write_timeout, conn_.abandon);
      auto r = co_await (asio::async_write(socket_, asio::buffer(out), tuple_awaitable) || conn_.abandon.wait());
      stall_.stop();
      writing_ = false;
      watch_waiting();
      if (r.index() == 1 || std::get<0>(std::get<0>(r))) dead_ = true;
      continue;
    }
    if (dead_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      break;
    }
    if (!wake_pending_) {
      // Woken by news, or when a stream is due.
      wake_.expires_at(due);
      co_await wake_.async_wait(tuple_awaitable);
    }
    wake_pending_ = false;
  }
  // Closing both ways also ends the reader's pending read.
  dead_ = true;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Http2Connection::dispatch(int32_t id, const std::shared_ptr<Stream>& stream) {
  if (stream->phase != Stream::Phase::arriving) return;
  stream->phase = Stream::Phase::handling;
  watch_waiting();
  // The Host check reads :authority as the host; a host field that names another one stays
  // beside it, so that the check sees both.
  const auto host = stream->request.headers.get("host");
  if (!stream->authority.empty() && (!host || !boost::beast::iequals(*host, stream->authority))) {
    stream->request.headers.add("host", stream->authority);
  }
  ++responding_;
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), respond(self, id, stream),
                 [self, id](std::exception_ptr failed) {
                   // A failed handler ends only its own stream.
                   if (failed && self->open(id)) {
                     nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id,
                                               NGHTTP2_INTERNAL_ERROR);
                     self->wake_writer();
                   }
                   if (--self->responding_ == 0) self->idle_.cancel();
                 });
}

void Http2Connection::submit(int32_t id, Stream& stream, Response& res, bool head) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(res.status));
  for (const auto& f : res.headers.fields()) fields.push_back(f);
  fields.emplace_back("date", http_date_now());
  for (const auto& [name, value] : kSecurityHeaders) fields.emplace_back(name, value);
  const bool streaming = res.streaming();
  if (!streaming && !res.bodiless()) {
    fields.emplace_back("content-length", std::to_string(res.bytes().size()));
  }

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  stream.phase = Stream::Phase::answering;
  if (head || res.bodiless() || (!streaming && res.bytes().empty())) {
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    return;
  }
  stream.has_body = true;
  stream.due = Clock::now() + conn_.limits.write_timeout;
  if (auto* s = std::get_if<std::string>(&res.body)) {
    hold(stream, std::move(*s));
    stream.ended = true;
  } else if (auto* b = std::get_if<StaticBytes>(&res.body)) {
    stream.backlog.push_static(b->bytes);
    stream.ended = true;
  } else if (auto* shared = std::get_if<SharedBytes>(&res.body)) {
    stream.backlog.push_static(*shared->bytes, shared->bytes);
    stream.ended = true;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
}

asio::awaitable<void> Http2Connection::respond(std::shared_ptr<Http2Connection>, int32_t id,
                                               std::shared_ptr<Stream> stream) {
  const bool head = stream->request.method == "HEAD";
  Response res;
  if (stream->request.body_state == Request::Body::refused) {
    res = server_busy();
  } else if (auto refusal = conn_.guard.check(stream->request)) {
    res = std::move(*refusal);
  } else {
    // While the client has not taken what it was sent, no more is made for it. A stream
    // that closes first (the client reset it) gives up its turn or cancels its handler. The
    // place is given back before the answer goes out.
    Admission::Permit place;
    const bool turn = conn_.admission && conn_.handler.takes_turn(stream->request);
    for (;;) {
      if (held_ >= kBacklog) {
        stream->phase = Stream::Phase::queued;
        watch_waiting();
        if (!co_await room_for(id, *stream)) co_return;
        stream->phase = Stream::Phase::handling;
        watch_waiting();
      }
      if (!turn) break;
      auto entering = conn_.admission->enter(this);
      auto closed = stream->closed.wait();
      auto entered = co_await (std::move(entering) || std::move(closed));
      if (entered.index() == 1) co_return;
      place = std::move(std::get<0>(entered));
      // Answers of this connection that went first may have filled the room meanwhile.
      if (held_ < kBacklog) break;
      place = Admission::Permit();
    }
    auto handled = run_caught(conn_.handler, std::move(stream->request));
    auto closed = stream->closed.wait();
    auto answered = co_await (std::move(handled) || std::move(closed));
    if (answered.index() == 1) co_return;
    auto& outcome = std::get<0>(answered);
    if (outcome.failed) std::rethrow_exception(outcome.failed);  // resets only this stream
    res = std::move(outcome.response);
  }
  if (!open(id)) co_return;
  submit(id, *stream, res, head);
  wake_writer();
  watch_waiting();
  if (!res.streaming() || head || res.bodiless()) co_return;

  auto& body = *std::get<std::unique_ptr<BodyStream>>(res.body);
  const auto ex = socket_.get_executor();
  for (;;) {
    if (!co_await room_for(id, *stream)) co_return;
    auto next = body.next();
    auto [failed, piece] = co_await asio::co_spawn(
        ex, std::move(next), asio::bind_cancellation_slot(stream->stop_body.slot(), tuple_awaitable));
    if (failed || !open(id)) co_return;  // the stream was closed under us
    if (!piece) {
      stream->ended = true;
    } else {
      hold(*stream, std::move(*piece));
    }
    nghttp2_session_resume_data(session_, id);
    wake_writer();
    if (!piece) co_return;
  }
}

asio::awaitable<void> Http2Connection::run(std::string received) {
  if (!start_session() ||
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(received.data()),
                               received.size()) < 0) {
    co_return;
  }
  if (conn_.token.cancelled()) stop();
  co_await (reader() && writer());
  // The connection is gone: stop the handlers and the bodies still streaming, then wait for
  // every request coroutine to end.
  for (auto& [id, stream] : streams_) {
    stream->stop_body.emit(asio::cancellation_type::terminal);
    stream->closed.cancel();  // nobody is left to read the answer
  }
  while (responding_ > 0) {
    idle_.expires_at(asio::steady_timer::time_point::max());
    co_await idle_.async_wait(tuple_awaitable);
  }
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received, Connection conn) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), conn);
  co_await connection->run(std::move(received));
}

}  // namespace server::detail

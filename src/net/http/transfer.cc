#include "net/http/transfer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "base/text.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Whether the peer's TCP acknowledged every byte written on socket. An
// answer carries the acknowledgement of all a server read, so one that ends
// with bytes unacknowledged came before the request had arrived.
bool nothingUnacknowledged(Socket::Stream& stream) {
  int queued = 0;
  return ioctl(stream.native_handle(), SIOCOUTQ, &queued) == 0 && queued == 0;
}

// One transfer's state, shared by its handlers.
struct Transfer {
  Transfer(Socket& socket, HttpRequest& pieces, TimeGuard guard,
           const std::function<void(int)>& tell, Transferred* result)
      : c(socket), request(pieces), onAnswer(tell), out(*result), timer(socket.io), time(guard) {}

  Socket& c;
  HttpRequest& request;
  const std::function<void(int)>& onAnswer;
  Transferred& out;
  AnswerReader& answer = out.answer;
  AnswerReader::State& state = out.state;
  std::vector<char> buffer = std::vector<char>(size_t{64} * 1024);
  asio::steady_timer timer;
  TimeGuard time;
  TimeGuard::Verdict verdict = TimeGuard::kGoOn;
  bool done = false, told = false, written = false;
  error_code readError, writeError;

  void start() {
    read();
    write();
    watch();
  }

  void read() {
    c.readSome(asio::buffer(buffer), [this](error_code ec, size_t n) {
      if (done) return;
      if (n > 0) time.moved(Clock::now());
      if (ec) readError = ec;
      state = answer.feed(std::string_view(buffer.data(), n),
                          ec ? AnswerReader::kEnded : AnswerReader::kOpen);
      tell();
      if (state != AnswerReader::kMore) return finish();
      read();
    });
  }

  void write() {
    if (request.done()) {
      written = true;
      return tell();
    }
    std::string_view& piece = request.pieces[request.next];
    c.writeSome(asio::buffer(piece.data(), piece.size()), [this](error_code ec, size_t n) {
      if (done) return;
      // Nothing more goes out; the answer may still come.
      if (ec) return void(writeError = ec);
      time.moved(Clock::now());
      request.pieces[request.next].remove_prefix(n);
      write();
    });
  }

  bool headJudged() const { return answer.heads.head.status != 0; }

  void watch() {
    timer.expires_at(time.next());
    timer.async_wait([this](error_code ec) {
      if (ec || done) return;
      verdict = time.check(Clock::now());
      if (verdict == TimeGuard::kGoOn) return watch();
      // What arrived is all there is: past the head, the body is cut short.
      state = answer.feed("", AnswerReader::kEnded);
      finish();
    });
  }

  // Tells of a final answer's head once, as soon as it is judged and the
  // request is all out: before that, no answer accepts the request.
  void tell() {
    if (told || !written || !headJudged() || !answer.heads.head.location.empty()) return;
    told = true;
    if (onAnswer) onAnswer(answer.heads.head.status);
  }

  // Ends the transfer, however the answer ended (complete, cut short, or by
  // a time guard), noting first whether the server had the whole request.
  void finish() {
    out.received = written && nothingUnacknowledged(c.stream);
    done = true;
    timer.cancel();
    c.close();
  }

  // Why there is no answer, for messages.
  std::string failure() const {
    if (verdict == TimeGuard::kStalled)
      return "no data sent or received for " + durationText(time.bounds.stall);
    if (verdict == TimeGuard::kTooLong)
      return "no complete answer within " + durationText(time.bounds.fetch);
    if (!answer.failure.empty() && answer.failure != kHeadCutShort) return answer.failure;
    const error_code& cause =
        readError && readError != asio::error::eof && readError != ssl::error::stream_truncated
            ? readError
            : writeError;
    if (answer.failure.empty())
      return cause ? cause.message() : "closed the connection without answering";
    return cause && cause != asio::error::eof ? answer.failure + " (" + cause.message() + ")"
                                              : answer.failure;
  }
};

}  // namespace

void transfer(Socket& socket, HttpRequest& request, TimeGuard guard,
              const std::function<void(int status)>& onAnswer, Transferred* out) {
  Transfer t(socket, request, guard, onAnswer, out);
  t.start();
  socket.io.restart();
  socket.io.run();
  if (out->state != AnswerReader::kAnswered) out->failure = t.failure();
}

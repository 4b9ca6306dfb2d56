/*
 * Writes CONNECT for the URL's host and port to the proxy, then feeds the replies to a head-only
 * AnswerReader until a final head is judged. Only a 2xx with no bytes after its head opens the
 * tunnel. Failures are prefixed with the proxy's name, except the deadline's own message, which is
 * passed on unchanged.
 */
#include "net/http/tunnel.h"

#include <array>

#include "base/failure.h"
#include "net/http/answer_reader.h"
#include "net/http/request.h"

namespace {

// How much of a reason phrase a message shows.
constexpr size_t kReasonShown = 100;

}  // namespace

bool openTunnel(Socket& socket, const Url& url, const Proxy& proxy, const Deadline& deadline,
                std::string* err) {
  const std::string target = url.where();
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty())
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += userAgent() + "\r\n";
  const std::string what = "the proxy " + proxy.where();
  // A failure of the proxy's is said as the proxy's; the bound's, as it is.
  auto failed = [&](const std::string& problem) {
    return fail(err, problem == deadline.late ? problem : what + ": " + problem);
  };
  std::string problem;
  if (!writeAll(socket, request, deadline, &problem)) return failed(problem);
  AnswerReader answer;
  answer.headOnly = true;
  std::array<char, 4096> buffer;
  for (AnswerReader::State state = AnswerReader::kMore; state != AnswerReader::kAnswered;) {
    size_t got = 0;
    const bool read = readSome(socket, boost::asio::buffer(buffer), deadline, &got, &problem);
    // A passed deadline returns at once without feeding the reader.
    if (!read && problem == deadline.late) return failed(problem);
    // A failed read or a zero-byte read tells the reader the stream ended, so a head cut short is
    // refused.
    state = answer.feed(std::string_view(buffer.data(), got),
                        !read || got == 0 ? AnswerReader::kEnded : AnswerReader::kOpen);
    // Any state other than kNoAnswer keeps reading until kAnswered.
    if (state != AnswerReader::kNoAnswer) continue;
    if (!answer.failure.empty()) return failed(answer.failure);
    return failed(read ? "closed the connection without answering CONNECT" : problem);
  }
  const Head& head = answer.heads.head;
  if (head.status < 200 || head.status > 299)
    return fail(err, what + " refused the tunnel to " + target + ": HTTP " +
                         std::to_string(head.status) + " " + head.reason.substr(0, kReasonShown));
  // The origin speaks only after TLS's first message: nothing comes yet.
  if (answer.bytesAfterHead()) return fail(err, what + " sent more than its answer to CONNECT");
  return true;
}

// dcdn-stub: a loopback stand-in for the DCDN API. It checks each request's
// signature with the key it is given, answers as scripted, and reports every
// request it received on standard output, one line (or two) each.
//
// It verifies with its own reading of the escaping, the canonical order and
// the signature (signing.h), written apart from the tool's; the
// known-answer tests (tests/unit/query_test.cc, with vectors made by
// openssl) check the tool's code against a third.
//
//   DCDN_STUB_SECRET=... dcdn-stub [--port N] [--key-id ID] [--answer ANSWER]...
//                                   [--max-request-line BYTES] [--stop-reading BYTES]
//                                   [--format text|json|none]
//                                   [--save-request FILE] [--tls CERT_AND_KEY_PEM]
//                                   [--concurrent yes] [--listen 127.0.0.1|::1]
//
// In the JSON reports, a value over 4 KiB is given as its digest.
//
// With --tls it speaks HTTPS and, like many real servers, picks HTTP/2 in
// ALPN whenever the client offers it; it only speaks HTTP/1.1, so a client
// that takes HTTP/2 fails.
//
// Answers are used in order, then "ok" for ever. An ANSWER is one of
//   ok | text | chunked | error:STATUS:CODE | html:STATUS | empty:STATUS |
//   redirect | downgrade | close | cut | pause:MILLISECONDS | big:MEGABYTES |
//   late:MILLISECONDS
// optionally followed by *COUNT to repeat it; "downgrade" redirects to the
// same target over plain http. With --concurrent yes, every connection is
// served on a thread of its own and takes its answer as it is accepted;
// "late" then waits before reading its request, which so arrives after
// those of later connections. With --stop-reading, a request longer than
// BYTES is answered 414 with the code RequestTooLong as soon as BYTES of it
// arrived, and the connection closed with the rest unread. A request whose signature does
// not check out is answered 400 SignatureDoesNotMatch, as the service would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reported.h"
#include "signing.h"
#include "unescape.h"

namespace {

struct Options {
  int port = 0;
  std::string keyId;
  std::string secret;
  std::deque<std::string> answers;
  size_t maxRequestLine = 0;  // 0: no limit
  size_t stopReading = 0;     // 0: read every request whole
  std::string format = "text";
  std::string saveRequest;  // where to keep the last request head, if anywhere
  std::string tlsPem;       // certificate and key for HTTPS, if any
  bool concurrent = false;  // each connection on a thread of its own
  bool ipv6 = false;        // listen on ::1 rather than 127.0.0.1
};

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t readSome(char* buffer, size_t size) {
    if (!ssl) return recv(fd, buffer, size, 0);
    int n = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return n > 0 ? n : -1;
  }
  ssize_t writeSome(std::string_view data) {
    if (!ssl) return send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
    return n > 0 ? n : -1;
  }
};

const char kJson[] = "application/json;charset=utf-8";

struct Response {
  int status = 0;  // 0: close without answering
  std::string contentType = kJson;
  std::string body{};
  std::string location{};
  size_t claimedLength = 0;  // > body.size(): the body is cut short
  int pauseMs = 0;
  bool chunked = false;  // sent in small chunks instead of with a length
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "dcdn-stub: " << why << "\n";
  std::exit(2);
}

std::string requestId() {
  static std::mt19937_64 random(std::random_device{}());
  char id[40];
  std::snprintf(id, sizeof id, "%016llX%016llX", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return id;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

Response okResponse() {
  return {.status = 200, .body = nlohmann::json{{"RequestId", requestId()}}.dump()};
}

Response errorResponse(int status, const std::string& code) {
  nlohmann::json body = {{"RequestId", requestId()},
                         {"HostId", "127.0.0.1"},
                         {"Code", code},
                         {"Message", "stand-in error " + code}};
  return {.status = status, .body = body.dump()};
}

int number(const std::string& text, const std::string& script) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) usage("bad answer " + script);
  return static_cast<int>(value);
}

Response scripted(const std::string& script, const std::string& target) {
  std::vector<std::string> part;
  for (size_t start = 0;;) {
    size_t colon = script.find(':', start);
    part.push_back(script.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string& kind = part[0];
  if (kind == "ok") return okResponse();
  if (kind == "text")
    return {.status = 200, .contentType = "text/plain", .body = "request accepted"};
  if (kind == "error" && part.size() == 3) return errorResponse(number(part[1], script), part[2]);
  if (kind == "html" && part.size() == 2)
    return {.status = number(part[1], script),
            .contentType = "text/html",
            .body = "<html><body><h1>" + part[1] + "</h1></body></html>"};
  if (kind == "empty" && part.size() == 2)
    return {.status = number(part[1], script), .contentType = ""};
  if (kind == "redirect") return {.status = 302, .contentType = "text/plain", .location = target};
  if (kind == "downgrade")
    return {.status = 302, .contentType = "text/plain", .location = "http://127.0.0.1" + target};
  if (kind == "close") return {};
  if (kind == "cut") return {.status = 200, .body = "{\"RequestId\":\"", .claimedLength = 4096};
  if (kind == "chunked") {
    Response r = okResponse();
    r.chunked = true;
    return r;
  }
  if (kind == "pause" && part.size() == 2) {
    Response r = okResponse();
    r.pauseMs = number(part[1], script);
    return r;
  }
  if (kind == "big" && part.size() == 2) {
    Response r = okResponse();
    size_t size = static_cast<size_t>(number(part[1], script)) << 20;
    r.body =
        "{\"RequestId\":\"" + requestId() + "\",\"Padding\":\"" + std::string(size, 'x') + "\"}";
    return r;
  }
  usage("bad answer " + script);
}

struct Check {
  std::map<std::string, std::string> params;  // decoded, Signature excluded
  std::string verdict;                        // "valid" or what is wrong
};

// Verifies the query the way the service does: the parameters must be in
// canonical form and the signature must match the one computed with the key.
Check checkQuery(std::string_view query, const Options& options) {
  Check check;
  size_t at = query.rfind("&Signature=");
  if (at == std::string_view::npos) {
    check.verdict = "missing";
    return check;
  }
  std::string_view unsignedPart = query.substr(0, at);
  std::string signature;
  if (!unescape(query.substr(at + 11), &signature)) {
    check.verdict = "malformed";
    return check;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= unsignedPart.size()) {
    size_t amp = unsignedPart.find('&', start);
    std::string_view pair = unsignedPart.substr(start, amp - start);
    size_t eq = pair.find('=');
    std::string name, value;
    if (eq == std::string_view::npos || !unescape(pair.substr(0, eq), &name) ||
        !unescape(pair.substr(eq + 1), &value)) {
      check.verdict = "malformed";
      return check;
    }
    pairs.emplace_back(name, value);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::string canonical = canonicalOf(pairs);
  for (const auto& [name, value] : pairs) check.params[name] = value;
  if (canonical != unsignedPart) {
    check.verdict = "not canonical";
  } else if (signatureOf(canonical, options.secret) != signature) {
    check.verdict = "invalid";
  } else if (!options.keyId.empty() && check.params["AccessKeyId"] != options.keyId) {
    check.verdict = "unknown key";
  } else {
    check.verdict = "valid";
  }
  return check;
}

// The addresses a BatchSet request would apply, or "" if there are none.
std::string blacklistOf(const std::string& functions) {
  auto doc = nlohmann::json::parse(functions, nullptr, false);
  if (!doc.is_array()) return "";
  for (const auto& d : doc) {
    if (!d.is_object() || d.value("functionName", "") != "ip_black_list_set") continue;
    for (const auto& arg : d.value("functionArgs", nlohmann::json::array()))
      if (arg.is_object() && arg.value("argName", "") == "ip_list")
        return arg.value("argValue", "");
  }
  return "";
}

bool sendAll(Conn& conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = conn.writeSome(data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void respond(Conn& fd, const Response& r) {
  if (r.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
  if (r.status == 0) return;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.contentType.empty()) head += "Content-Type: " + r.contentType + "\r\n";
  if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
  std::string body = r.body;
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    body.clear();
    for (size_t at = 0; at < r.body.size(); at += 7) {
      std::string piece = r.body.substr(at, 7);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      body += size + piece + "\r\n";
    }
    body += "0\r\n\r\n";
  } else if (r.status != 204) {
    head += "Content-Length: " + std::to_string(std::max(r.claimedLength, r.body.size())) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (sendAll(fd, head)) sendAll(fd, body);
}

// Reads up to the end of the request head, or limit bytes of it (then
// *complete is false); returns false if the peer left.
bool readHead(Conn& fd, std::string& head, size_t limit, bool* complete) {
  *complete = false;
  char buffer[65536];
  size_t searched = 0;
  while (head.size() < limit) {
    ssize_t n = fd.readSome(buffer, sizeof buffer);
    if (n <= 0) return false;
    // A TLS handshake is not HTTP: hang up, as a plain-HTTP server does.
    if (!fd.ssl && head.empty() && buffer[0] == 0x16) return false;
    head.append(buffer, static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (end != std::string::npos) {
      head.resize(end + 2);
      *complete = true;
      return true;
    }
    searched = head.size();
  }
  return true;
}

void report(const Options& options, int n, const std::string& method, const std::string& path,
            size_t lineBytes, const Check& check, int status, const std::string& alpn) {
  auto param = [&](const char* name) {
    auto it = check.params.find(name);
    return it == check.params.end() ? std::string() : it->second;
  };
  if (options.format == "none") return;
  if (options.format == "json") {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [name, value] : check.params) params[name] = reported(value);
    nlohmann::json line = {
        {"n", n},
        {"method", method},
        {"path", path},
        {"requestLineBytes", lineBytes},
        {"signature", check.verdict},
        {"status", status},
        {"params", params},
        {"ipList", reported(blacklistOf(param("Functions")))},
        {"alpn", alpn},
    };
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return;
  }
  std::string action = param("Action");
  std::cout << "request " << n << ": " << method << " " << path << " "
            << (action.empty() ? "(no action)" : action) << " for "
            << (param("DomainNames").empty() ? "(no domain)" : param("DomainNames"))
            << ", signature " << check.verdict << ", answered "
            << (status ? std::to_string(status) : "nothing (closed)") << "\n";
  if (action == "BatchSetDcdnDomainConfigs")
    std::cout << "  blacklist to apply: " << blacklistOf(param("Functions")) << "\n";
  else if (action == "BatchDeleteDcdnDomainConfigs")
    std::cout << "  functions to remove: " << param("FunctionNames") << "\n";
  std::cout << std::flush;
}

// Picks HTTP/2 whenever the client offers it, else HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
  for (const char* wanted : {"h2", "http/1.1"}) {
    for (unsigned int at = 0; at < inLength && at + 1u + in[at] <= inLength; at += 1u + in[at]) {
      std::string_view offered(reinterpret_cast<const char*>(in + at + 1), in[at]);
      if (offered == wanted) {
        *out = in + at + 1;
        *outLength = in[at];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* tlsContext(const std::string& pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) != 1)
    usage("cannot load the certificate and key in " + pem);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
  return ctx;
}

// What the connections share: the scripted answers and the report.
std::mutex shared;
int reported = 0;

std::string nextAnswer(Options& options) {
  std::lock_guard<std::mutex> lock(shared);
  if (options.answers.empty()) return "ok";
  std::string script = options.answers.front();
  options.answers.pop_front();
  return script;
}

// Serves one connection; script is its answer, "" to take the next one
// once a request is read.
void handle(Conn fd, Options& options, SSL_CTX* tls, std::string script) {
  if (script.starts_with("late:")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(script.substr(5), script)));
    script = "ok";
  }
  // A client that stops sending must not stall the stand-in for ever.
  timeval timeout = {10, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  const size_t kHeadLimit = 64u << 20;
  if (tls) {
    fd.ssl = SSL_new(tls);
    SSL_set_fd(fd.ssl, fd.fd);
  }
  bool complete = false;
  if ((fd.ssl && SSL_accept(fd.ssl) != 1) ||
      !readHead(fd, head, options.stopReading ? options.stopReading : kHeadLimit, &complete)) {
    ERR_clear_error();
    SSL_free(fd.ssl);
    close(fd.fd);
    return;
  }
  if (!options.saveRequest.empty()) {
    std::ofstream(options.saveRequest, std::ios::binary | std::ios::trunc) << head << "\r\n";
  }
  std::string line = head.substr(0, head.find("\r\n"));
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  std::string method = line.substr(0, s1);
  std::string target = s1 < s2 ? line.substr(s1 + 1, s2 - s1 - 1) : "";
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  Check check;
  Response response;
  if (!complete && options.stopReading) {
    check.verdict = "unchecked";
    response = errorResponse(414, "RequestTooLong");
  } else if (head.size() >= kHeadLimit) {
    check.verdict = "unchecked";
    response = {.status = 431,
                .contentType = "text/html",
                .body = "<html><body>request too large</body></html>"};
  } else if (options.maxRequestLine && line.size() > options.maxRequestLine) {
    check.verdict = "unchecked";
    response = {.status = 414,
                .contentType = "text/html",
                .body = "<html><body>414 URI Too Long</body></html>"};
  } else {
    check =
        checkQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1), options);
    if (check.verdict != "valid") {
      response = errorResponse(400, "SignatureDoesNotMatch");
    } else {
      if (script.empty()) script = nextAnswer(options);
      response = scripted(script, target);
    }
  }
  std::string alpn;
  if (fd.ssl) {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(fd.ssl, &name, &length);
    alpn.assign(reinterpret_cast<const char*>(name), length);
  }
  {
    std::lock_guard<std::mutex> lock(shared);
    report(options, ++reported, method, path, line.size(), check, response.status, alpn);
  }
  respond(fd, response);
  if (fd.ssl) {
    SSL_shutdown(fd.ssl);
    SSL_free(fd.ssl);
  }
  shutdown(fd.fd, SHUT_WR);
  close(fd.fd);
}

void serve(int listener, Options& options, SSL_CTX* tls) {
  for (;;) {
    Conn fd;
    fd.fd = accept(listener, nullptr, nullptr);
    if (fd.fd < 0) continue;
    if (!options.concurrent) {
      handle(fd, options, tls, "");
      continue;
    }
    // Each connection on a thread of its own, its answer taken as it came.
    std::thread(handle, fd, std::ref(options), tls, nextAnswer(options)).detach();
  }
}

Options parseOptions(int argc, char** argv) {
  Options options;
  const char* secret = std::getenv("DCDN_STUB_SECRET");
  if (!secret || !*secret) usage("DCDN_STUB_SECRET is not set");
  options.secret = secret;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = number(value, value);
    } else if (arg == "--key-id") {
      options.keyId = value;
    } else if (arg == "--stop-reading") {
      options.stopReading = static_cast<size_t>(number(value, value));
    } else if (arg == "--max-request-line") {
      options.maxRequestLine = static_cast<size_t>(number(value, value));
    } else if (arg == "--tls") {
      options.tlsPem = value;
    } else if (arg == "--concurrent") {
      options.concurrent = value == "yes";
    } else if (arg == "--listen") {
      if (value != "127.0.0.1" && value != "::1") usage("bad listen address " + value);
      options.ipv6 = value == "::1";
    } else if (arg == "--save-request") {
      options.saveRequest = value;
    } else if (arg == "--format") {
      if (value != "text" && value != "json" && value != "none") usage("bad format " + value);
      options.format = value;
    } else if (arg == "--answer") {
      size_t star = value.find('*');
      int count = star == std::string::npos ? 1 : number(value.substr(star + 1), value);
      std::string script = value.substr(0, star);
      if (!script.starts_with("late:"))
        scripted(script, "/");  // rejects a bad script at start, not mid-test
      for (int k = 0; k < count; ++k) options.answers.push_back(script);
    } else {
      usage("unknown option " + arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up (a dry run closes once TLS is up) is no reason
  // to stop serving.
  signal(SIGPIPE, SIG_IGN);
  Options options = parseOptions(argc, argv);
  int listener = socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length;
  if (options.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(options.port));
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(options.port));
    length = sizeof *in;
  }
  const std::string host = options.ipv6 ? "[::1]" : "127.0.0.1";
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 16) != 0) {
    std::cerr << "dcdn-stub: cannot listen on " << host << ":" << options.port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  std::cout << "listening " << host << ":" << port << std::endl;
  serve(listener, options, options.tlsPem.empty() ? nullptr : tlsContext(options.tlsPem));
}

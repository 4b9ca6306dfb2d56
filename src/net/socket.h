// The one socket layer, for the API and for Redis alike: TCP over every
// address a name resolves to, or a local socket; TLS over it where asked;
// every wait with a deadline that closes the socket under it.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/resolve.h"
#include "net/tls.h"

// A deadline, and what a failure says once it has passed.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::string late;
};

// TCP keep-alive: probes after this much quiet, then at this interval, so
// that the kernel notices a peer that vanished without closing.
struct KeepAlive {
  int idleSeconds = 0;
  int intervalSeconds = 0;
};

// One connection, plain or TLS.
struct Socket {
  using Stream = boost::asio::generic::stream_protocol::socket;
  boost::asio::io_context io;
  Stream stream{io};
  std::optional<boost::asio::ssl::context> context;
  std::optional<boost::asio::ssl::stream<Stream&>> tls;

  template <typename Handler>
  void readSome(boost::asio::mutable_buffer into, Handler&& handler) {
    if (tls)
      tls->async_read_some(into, std::forward<Handler>(handler));
    else
      stream.async_read_some(into, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void writeSome(boost::asio::const_buffer from, Handler&& handler) {
    if (tls)
      tls->async_write_some(from, std::forward<Handler>(handler));
    else
      stream.async_write_some(from, std::forward<Handler>(handler));
  }
  void close();
};

// Runs what start begins on socket until it calls the completion it is
// handed, or until at, when the socket is closed under it. Returns false
// for the deadline.
bool runUntil(Socket& socket, std::chrono::steady_clock::time_point at,
              const std::function<void(const std::function<void()>& done)>& start);

// Connects socket to host and port by deadline: the name looked up with
// lookUp, each address tried in turn, keep-alive set. Returns false with
// err set: the lookup's failure, failed + the reason, or deadline.late.
bool connectTcp(Socket& socket, const std::string& host, int port, KeepAlive keepAlive,
                const Deadline& deadline, const std::string& failed, std::string* err,
                LookUp lookUp = systemLookUp);

// Connects socket to the local socket at path by deadline, as connectTcp.
bool connectLocal(Socket& socket, const std::string& path, const Deadline& deadline,
                  std::string* err);

// Sets up TLS over socket and runs the handshake by deadline: the peer
// verified as name (a host name, or an address) against identity's trust,
// alpn offered unless empty. Returns false with err set: failed + what
// went wrong (with the verification's reason), or deadline.late.
bool startTls(Socket& socket, const TlsIdentity& identity, const std::string& name,
              std::string_view alpn, const Deadline& deadline, const std::string& failed,
              std::string* err);

// Writes all of bytes by deadline. Returns false with err set.
bool writeAll(Socket& socket, std::string_view bytes, const Deadline& deadline, std::string* err);

// Reads what arrives next into buffer by deadline; *got is 0 at the end of
// the connection. Returns false with err set.
bool readSome(Socket& socket, boost::asio::mutable_buffer buffer, const Deadline& deadline,
              size_t* got, std::string* err);

// Waits until bytes can be read from socket, or until at, leaving the
// socket open either way. Returns whether they can (a closed or failed
// connection counts: reading says what happened). Bytes TLS already took
// off the wire count too.
bool waitReadable(Socket& socket, std::chrono::steady_clock::time_point at);

// What went wrong on a socket, in a few words: TLS's reason and the
// verification's where TLS failed.
std::string socketFailure(Socket& socket, const boost::system::error_code& ec);

// Peers on loopback that run on a thread of the test process: raw HTTP and
// RESP answers, byte for byte as a test scripts them, and a forwarding proxy.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Which loopback address a peer listens on.
enum class Loopback { kV4, kV6 };

// A listener that hands every connection, one at a time, to serve.
struct Peer {
  // serve gets the peer (for hold() and stopping) and the connection.
  explicit Peer(std::function<void(Peer&, int fd)> serve, Loopback on = Loopback::kV4);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits up to seconds; returns false early when the peer is shutting down.
  bool hold(double seconds);
  // Keeps fd open up to seconds, or until the other side closes it.
  void holdOpen(int fd, double seconds);
  std::string endpoint() const {
    return (on == Loopback::kV6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
  }
  std::string url() const { return "http://" + endpoint(); }

  Loopback on;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};

 private:
  int listener_ = -1;
  std::thread thread_;
};

// Returns an HTTP answer: head (its status line and any fields), then a
// Content-Length for body, the empty line and body.
std::string withLength(const std::string& head, const std::string& body);

// GETs path from 127.0.0.1:port over HTTP/1.0 and returns the whole answer,
// head and body; "" when nothing could be had.
std::string httpGet(int port, const std::string& path);

// A listener whose accept queue is full: connection attempts go unanswered,
// as with a host that drops them.
struct FullListener {
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  std::vector<int> queued;
  int port = 0;
};

// A name server on port 53 of a free 127.0.0.x that takes every query and
// never answers, and a resolv.conf naming it with the longest waits the
// resolver allows. Needs root for the port; usable() says whether it is up.
struct DeadResolver {
  DeadResolver();
  ~DeadResolver();
  DeadResolver(const DeadResolver&) = delete;
  DeadResolver& operator=(const DeadResolver&) = delete;
  bool usable() const { return fd >= 0; }

  int fd = -1;
  std::string resolvConf;  // the file's path
};

// Reads an HTTP request head through its empty line; "" if the peer left.
std::string readRequestHead(Peer& peer, int fd);

// Writes all of data; false once the other side is gone or the peer stops.
bool writeAll(Peer& peer, int fd, std::string_view data);

// Reads RESP commands (arrays of bulk strings) off one connection.
struct CommandReader {
  Peer& peer;
  int fd;
  std::string buffered;
  // Reads the next command into *args; false when the connection ended.
  bool next(std::vector<std::string>* args);
};

// An HTTP proxy: absolute-form requests are forwarded, CONNECT is tunnelled,
// to 127.0.0.1 when named so, else to ::1 (a name stands for it); what it cannot read is answered
// 400. With a refusal, it answers every request with those bytes instead.
struct ProxyPeer {
  explicit ProxyPeer(std::string refusal = "", Loopback on = Loopback::kV4);
  // The first line of each request it was given, cut at 60 bytes.
  std::vector<std::string> requestLines();
  // Each request's whole head.
  std::vector<std::string> requestHeads();
  std::string url() const { return "http://" + peer.endpoint(); }

  std::mutex mutex;
  std::vector<std::string> lines, heads;
  Peer peer;
};

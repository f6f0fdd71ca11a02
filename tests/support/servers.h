#pragma once
// Real network peers for tests, all on 127.0.0.1 and all cleaned up by their destructors:
// HTTP and HTTPS servers (cpp-httplib), a throwaway certificate authority, a gate for a handler
// to hold its answer on, a socket that accepts connections and never answers, and a port where
// nothing listens. Failures to set
// them up throw std::runtime_error, which fails the test that asked.
// Any thread may use an object; one object is not shared between threads while set up.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lvtest {

// A fresh folder under the temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file as a test reads it, on its own and not with the code under test:
// through a link, of any size; empty when it cannot be read.
std::string readAll(const std::string& path);

// PEM files of a throwaway CA and of P-256 server certificates for the names "localhost",
// "firma.localhost" and the address 127.0.0.1. libcurl resolves "*.localhost" itself, so a
// dotted cloud-style name reaches the loopback without any DNS query.
struct Pki {
  Pki();
  TempDir dir;
  std::string caFile;                      // the CA certificate: the only trust anchor to hand over
  std::string certFile, keyFile;           // signed by the CA
  std::string strangerCert, strangerKey;   // self-signed for the same names: the CA never signed it
};

// An HTTP server, or an HTTPS one when given a certificate and key, bound to 127.0.0.1 on a
// free port as soon as it is constructed. Add handlers through routes(), then start(); it
// serves on its own threads until destroyed. Connections made before start() wait in the
// listen queue.
class Server {
 public:
  Server();
  Server(const std::string& certFile, const std::string& keyFile);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Server& routes() { return *svr_; }
  void start();
  int port() const { return port_; }
  // "host:port"; host defaults to the loopback address.
  std::string at(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
};

// Closed until opened; then open for good. For a server's handler to wait on the test.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it was still closed after timeout.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate on every way out of a test, before a server stops under a handler waiting on it.
struct OpensOnExit {
  Gate& gate;
  ~OpensOnExit() { gate.open(); }
};

// A socket on 127.0.0.1 that the kernel completes connections for, but that nobody ever
// reads from or answers: a client waits until its own time-out.
class Silent {
 public:
  Silent();
  ~Silent();
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 held bound but not listening: connections are refused at once, and no
// other program can take the port while the object lives.
class Refused {
 public:
  Refused();
  ~Refused();
  Refused(const Refused&) = delete;
  Refused& operator=(const Refused&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One finished child process.
struct Ran {
  int exit = -1;  // exit status; -1 when it did not exit normally or could not be started
  std::string out, err;
};
// Runs argv[0] (searched in PATH when it holds no "/") with argv and waits for it.
Ran run(const std::vector<std::string>& argv);
// Path of the built lumavesta-tool.
std::string toolPath();

}  // namespace lvtest

// A small HTTPS server on 127.0.0.1 for the updater's tests, with a certificate
// authority and a server certificate made at test time by the openssl tool. Each
// path answers through a handler that writes raw HTTP, so a test can stall,
// redirect or overrun as it likes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vesko::test {

// A test CA and a certificate for IP 127.0.0.1 signed by it, in `dir`.
struct TestPki {
  explicit TestPki(const std::filesystem::path& dir);
  std::string ca_file, cert_file, key_file;
};

class HttpsConnection {
 public:
  HttpsConnection(SSL* ssl, const std::atomic<bool>& stopping, std::mutex& m,
                  std::condition_variable& cv)
      : ssl_(ssl), stopping_(stopping), mutex_(m), cv_(cv) {}
  bool send(std::string_view bytes);
  // A whole answer with its Content-Length.
  void respond(int status, std::string_view body, std::string_view extra_headers = "");
  // Blocks until the server shuts down: a server that never answers.
  void hang();

 private:
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::mutex& mutex_;
  std::condition_variable& cv_;
};

class HttpsServer {
 public:
  using Handler = std::function<void(HttpsConnection&)>;
  explicit HttpsServer(const TestPki& pki);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(const std::string& path, Handler handler);
  std::string url(std::string_view path) const;  // "https://127.0.0.1:{port}{path}"
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd);
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Handler> routes_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vesko::test

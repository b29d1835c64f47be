/*
 * Answers TLS requests on the loopback address with whatever the handler for the requested path
 * writes. TestPki must come first, because the server loads its certificate and key files while
 * being constructed. One thread accepts connections and gives each its own thread, which reads the
 * request head, looks up the handler and runs it. A single mutex guards the routes and the thread
 * list, and also pairs with the condition variable that wakes stalled handlers at shutdown.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vesko::test {

namespace {

// The command goes through the shell with its output discarded, so a failure shows only as the
// exception naming the command.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// The three openssl steps depend on each other: the authority's key and certificate, then the
// server's key and signing request, then the signature that joins them. -nodes leaves the keys
// without a passphrase, so nothing prompts.
TestPki::TestPki(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  ca_file = d + "/ca.pem";
  cert_file = d + "/server.pem";
  key_file = d + "/server.key";
  // Clients match an IP address against subjectAltName, so the common name alone would not do. The
  // temporary stream closes at the end of this statement, so the file is complete before openssl
  // reads it.
  std::ofstream(d + "/san.cnf") << "subjectAltName=IP:127.0.0.1\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  run("openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + ca_file +
      "' -days 2 -subj /CN=vesko-test-ca");
  run("openssl req" + ec + " -keyout '" + key_file + "' -out '" + d +
      "/server.csr' -subj /CN=127.0.0.1");
  run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + ca_file + "' -CAkey '" + d +
      "/ca.key' -CAcreateserial -out '" + cert_file + "' -days 2 -extfile '" + d + "/san.cnf'");
}

bool HttpsConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Each extra header must bring its own line ending, such as "Location: /b\r\n", because the blank
// line that ends the head follows directly.
void HttpsConnection::respond(int status, std::string_view body, std::string_view extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n";
  if (send(head)) send(body);
}

void HttpsConnection::hang() {
  std::unique_lock lock(mutex_);
  // A call made after shutdown has begun returns at once, as the predicate is tested before
  // waiting.
  cv_.wait(lock, [this] { return stopping_.load(); });
}

HttpsServer::HttpsServer(const TestPki& pki) {
  // A client that gives up mid-answer must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, pki.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind picks a free one and getsockname writes it back into addr.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the context and the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    // Setting the flag under the mutex keeps hang() from missing the wake-up between its test and
    // its wait. The lock is released before the joins because the threads being joined take it
    // too.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The acceptor goes first: once it has ended, the thread list can no longer grow while it is
  // walked.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice shutdown even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[4096];
    // Stops at the blank line ending the head or at about 64 KiB; a request body is not waited
    // for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving "/a?x=1". The query stays in
    // the path, so a route must include it to match.
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    std::string path = sp2 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Copied out so that it runs without the lock; hang() locks the same mutex and would deadlock
    // otherwise.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(path);
      if (it != routes_.end()) handler = it->second;
    }
    HttpsConnection conn(ssl, stopping_, mutex_, cv_);
    if (handler) {
      handler(conn);
    } else {
      conn.respond(404, "not found");
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it.
  close(fd);
}

}  // namespace vesko::test

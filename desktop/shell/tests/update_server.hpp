/*
 * Lets a test run real TLS requests without a network. make_test_authority has to succeed first,
 * because the server's constructor loads the key and certificate from the same folder. The
 * constructor starts a thread that takes one connection at a time: it reads the request head,
 * looks the path up among the replies and answers or holds the connection. Tests change the
 * replies under a mutex while it runs. The destructor has to get that thread out of a blocking
 * accept before it can join it.
 */
#pragma once
// A scripted HTTPS server on loopback for the updater's tests: a throw-away certificate
// authority and a "localhost" certificate made with the openssl tool, answers by path, and
// a path that never answers. Runs on a thread of its own.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace desktop::testing {

inline bool run_quiet(const std::string& command) {
  // Input comes from /dev/null, so a tool that prompts gets end of file instead of waiting.
  return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

// The test authority and the server's key and certificate in `folder`.
inline bool make_test_authority(const std::filesystem::path& folder) {
  const std::string d = folder.string();
  // Clients check the host name against this list, so it covers both the name and the address. The
  // stream closes at the end of the statement, before openssl reads the file.
  std::ofstream(folder / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  return run_quiet("cd '" + d +
                   "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-keyout ca.key -out ca.pem -days 2 -subj /CN=updater-test-ca") &&
         run_quiet("cd '" + d +
                   "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-keyout server.key -out server.csr -subj /CN=localhost") &&
         run_quiet("cd '" + d +
                   "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                   "-CAcreateserial -out server.pem -days 2 -extfile san.ext");
}

class UpdateServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // read the request, then answer nothing
  };

  explicit UpdateServer(const std::filesystem::path& folder)
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain_file((folder / "server.pem").string());
    tls_.use_private_key_file((folder / "server.key").string(), boost::asio::ssl::context::pem);
    // Port 0 lets the system pick a free one, so servers can run side by side. The real number is
    // known only after the bind.
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the port is known and the socket listens. A client that connects before
    // the first accept waits in the queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~UpdateServer() {
    // Set before the connection below, so that the woken thread sees it and returns instead of
    // serving.
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the blocking accept.
    boost::asio::io_context wake;
    boost::asio::ip::tcp::socket s(wake);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  // Uses the host name that the certificate carries.
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Resolves once a request for a hanging path has been read.
  std::future<void> hung() { return hung_.get_future(); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      // A client that rejects the certificate ends up here. It is not counted, and the server goes
      // on to the next one.
      if (ec) continue;
      std::string request;
      boost::asio::read_until(stream, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (ec) continue;
      ++requests_;
      // Skips a three-letter method and its space. In "GET /a HTTP/1.1" the path starts at 4 and
      // the next space is at 6, which leaves "/a".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(path);
        // Copied, so the lock is not held while the answer is written.
        reply = it == replies_.end() ? Reply{404, "not here"} : it->second;
      }
      if (reply.hang) {
        // The promise can be set once, so a server can take just one request for a hanging path.
        hung_.set_value();
        // Letting the stream go out of scope would close the connection, and the client would see
        // an end instead of silence.
        held_.push_back(std::move(stream));  // open until the server ends
        continue;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                           " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + reply.body;
      boost::asio::write(stream, boost::asio::buffer(answer), ec);
      stream.shutdown(ec);
    }
  }

  // Declared first and so destroyed last: the acceptor and the held streams need it until they are
  // gone.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::promise<void> hung_;
  std::vector<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

}  // namespace desktop::testing

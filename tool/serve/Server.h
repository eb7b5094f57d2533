// The local server's sockets: one listening socket on a loopback address, each
// connection read and answered by Beast, every reply from the Api. All of it
// runs on the one thread that runs the io_context; nothing waits but the
// system's own wait for a socket (no polling: an idle server uses no CPU).
//
// A stuck or slow client cannot hold it: a request's header and body must each
// arrive within a time-out, and when the connections reach their bound the one
// that has waited longest for its next request is closed to make room (a
// connection that is answering, or streaming events, is never taken).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "tool/serve/Api.h"
#include "tool/serve/Http.h"

namespace tool::serve {

struct ServerSettings {
    std::string address = "127.0.0.1";  // "127.0.0.1" or "::1"
    std::uint16_t port = 0;             // 0: a free one
    std::size_t mostConnections = 64;
    std::chrono::milliseconds requestTimeout{10000};  // for a header, then for its body
};

class Connection;

class Server {
public:
    // Binds and listens at once. Throws std::system_error (the port is taken, say).
    Server(net::io_context& io, const ServerSettings& settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port listened on (the free one chosen when 0 was asked for).
    std::uint16_t Port() const { return port_; }

    // Starts accepting; every request goes to `api`, which must outlive the server's work.
    void Start(Api& api);
    // On the io_context's thread: closes the listening socket and every connection.
    void Stop();

    // For the tests: connections open now.
    std::size_t Connections() const { return connections_.size(); }

private:
    friend class Connection;
    void Accept();
    void Accepted(net::ip::tcp::socket socket);
    void Forget(Connection* connection);
    // Makes room for one more: false when every connection is busy.
    bool MakeRoom();

    net::io_context& io_;
    ServerSettings settings_;
    net::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    Api* api_ = nullptr;
    bool stopped_ = false;
    std::list<std::shared_ptr<Connection>> connections_;  // oldest first
};

}  // namespace tool::serve

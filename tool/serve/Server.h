// The local server's sockets: one listening socket on a loopback address, each
// connection read and answered by Beast, every reply from the Api. All of it
// runs on the one thread that runs the io_context; nothing waits but the
// system's own wait for a socket (no polling: an idle server uses no CPU).
// Whatever a handler meets that it did not foresee ends its own connection,
// never that thread.
//
// A request's header is checked as soon as it is complete (Api::Check: one
// Host that names this server, no foreign Origin, the token under /api/),
// before a byte of its body is read; a request refused there is answered and
// its connection closed, so a client without the token holds nothing while it
// trickles a body. The header must arrive whole within `requestTimeout` of the
// moment the connection began to wait for it, and the body within
// `requestTimeout` more: a total however slowly the bytes come, not a time
// between two of them.
//
// Connections per client. Every client is on this machine and comes from the
// same loopback address, so clients are told apart by what their connections
// have shown: a connection is trusted once one of its requests carried this
// run's token and passed the checks; every other (a new one, one that only
// fetched the page's files, one still sending its first header) is untrusted.
// At most `mostUntrusted` connections are untrusted and `mostConnections` open
// in all. A new connection past either bound makes room by closing the
// untrusted one whose request began longest ago; past the whole bound, when no
// untrusted one is left, the trusted one that has waited longest for its next
// request. A trusted connection at work (reading a body, answering, streaming
// events) is never closed for room. Why a good request is answered at once
// while others trickle: its connection is the newest, it sends its header at
// once, and only the connections waiting longest are closed; once its header
// is in, its token makes it trusted, and untrusted connections, however many,
// never push a trusted one out while an untrusted one is left to close. Only
// a client that opens mostUntrusted connections in the moment between another
// client's connect and its header could close that one; a client refused at
// its header is closed at once and holds nothing.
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
    // Far below the 1024 descriptors a process has by default; the untrusted
    // bound is what keeps a new connection from being the oldest for as long
    // as 224 others can be opened after it.
    std::size_t mostConnections = 256;
    std::size_t mostUntrusted = 224;  // of those, without the token shown (at most mostConnections)
    // For a whole header, from the moment the connection waits for it; then for
    // its whole body; then for writing the answer.
    std::chrono::milliseconds requestTimeout{10000};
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

    // For the tests: connections open now, and how many of them are trusted.
    std::size_t Connections() const { return connections_.size(); }
    std::size_t Trusted() const { return connections_.size() - Untrusted(); }

private:
    friend class Connection;
    void Accept();
    void Accepted(net::ip::tcp::socket socket);
    void Forget(Connection* connection) noexcept;
    // Closes the connection that makes room best (see above): an untrusted
    // one, or with `trustedToo` a trusted one waiting for its next request.
    // False when there is none.
    bool MakeRoom(bool trustedToo);
    std::size_t Untrusted() const;

    net::io_context& io_;
    ServerSettings settings_;
    net::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    Api* api_ = nullptr;
    bool stopped_ = false;
    std::list<std::shared_ptr<Connection>> connections_;  // oldest first
};

}  // namespace tool::serve

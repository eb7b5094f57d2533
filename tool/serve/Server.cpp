#include "tool/serve/Server.h"

#include <array>
#include <deque>
#include <optional>

namespace tool::serve {

// One client connection: requests read one after the other (a header, checked
// at once, then its body), each answered by the Api; or, for an event stream,
// the header and then one chunk per event until the job ends or the client
// goes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, net::ip::tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void Start() { ReadHeader(); }

    // Ends it at once: the socket closed, the handlers under way end with an error.
    void Close() noexcept {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        StopWatching();
        beast::error_code ignored;
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();  // the socket and its timer
        server_.Forget(this);
    }

    // Whether it may be closed to make room (Server.h): any untrusted one
    // (one that makes its first request, fetches the page, or is being
    // refused), or a trusted one between two requests.
    bool Closable(bool trustedToo) const {
        if (state_ == State::Closed) return false;
        return trusted_ ? trustedToo && state_ == State::Waiting : true;
    }
    bool Trusted() const { return trusted_; }
    // When its request under way (or the wait for the next) began.
    std::chrono::steady_clock::time_point Since() const { return since_; }

private:
    enum class State { Waiting, Reading, Busy, Streaming, Closed };

    // A completion handler that takes the step on unless the connection was
    // closed meanwhile; whatever the step throws ends this connection alone.
    template <class Step>
    auto Then(Step step) {
        return [self = shared_from_this(), step = std::move(step)](auto&&... results) mutable {
            if (self->state_ == State::Closed) return;
            try {
                step(*self, std::forward<decltype(results)>(results)...);
            } catch (...) {
                self->Close();
            }
        };
    }

    void ReadHeader() {
        state_ = State::Waiting;
        since_ = std::chrono::steady_clock::now();
        parser_.emplace();
        parser_->body_limit(kMostBody);
        // One deadline for the whole header, however its bytes trickle.
        stream_.expires_after(server_.settings_.requestTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                Then([](Connection& self, beast::error_code ec, std::size_t) { self.OnHeader(ec); }));
    }

    void OnHeader(beast::error_code ec) {
        if (ec) return Refuse(ec);
        const http::request_header<>& header = parser_->get();
        // Before a byte of the body: a request refused here is answered and
        // the connection closed, its body never read.
        if (const auto refused = server_.api_->Check(header)) {
            return Send(ErrorResponse(static_cast<http::status>(refused->status), refused->kind, refused->message,
                                      header.version(), false));
        }
        if (server_.api_->CarriesToken(header)) trusted_ = true;
        state_ = State::Reading;
        const auto length = parser_->content_length();
        if (length && *length > kMostBody) return Refuse(http::error::body_limit);
        stream_.expires_after(server_.settings_.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         Then([](Connection& self, beast::error_code ec2, std::size_t) { self.OnRequest(ec2); }));
    }

    void OnRequest(beast::error_code ec) {
        if (ec) return Refuse(ec);
        Reply reply = server_.api_->Handle(parser_->get());
        if (reply.stream) return StartStream(std::move(reply));
        Send(std::move(reply.response));
    }

    // A request that cannot be read whole: said why where there is something to
    // say, then closed (the rest of it is never read).
    void Refuse(beast::error_code ec) {
        const unsigned version = parser_ ? parser_->get().version() : 11;
        if (ec == http::error::body_limit) {
            return Send(ErrorResponse(http::status::payload_too_large, "too-large",
                                      "the body is larger than " + std::to_string(kMostBody / 1024) + " KiB", version,
                                      false));
        }
        if (ec == http::error::header_limit) {
            return Send(ErrorResponse(http::status::request_header_fields_too_large, "too-large",
                                      "the header is too large", version, false));
        }
        // A request Beast could not parse; a client that went or timed out gets nothing.
        const beast::error_code endOfStream = http::error::end_of_stream;
        const beast::error_code partial = http::error::partial_message;
        if (ec.category() == endOfStream.category() && ec != endOfStream && ec != partial) {
            return Send(ErrorResponse(http::status::bad_request, "bad-request",
                                      "the request is not HTTP/1.1 (" + ec.message() + ")", version, false));
        }
        Close();
    }

    void Send(Response response) {
        state_ = State::Busy;
        response_.emplace(std::move(response));
        stream_.expires_after(server_.settings_.requestTimeout);
        http::async_write(stream_, *response_, Then([](Connection& self, beast::error_code ec, std::size_t) {
                              const bool close = ec || self.response_->need_eof();
                              self.response_.reset();
                              if (close) return self.Close();
                              self.ReadHeader();
                          }));
    }

    // The header, then the events as chunks; the connection ends with the
    // stream (nothing more is read from it meanwhile but its end).
    void StartStream(Reply reply) {
        state_ = State::Streaming;
        stream_.expires_never();
        response_.emplace(std::move(reply.response));
        response_->keep_alive(false);
        response_->chunked(true);
        serializer_.emplace(*response_);
        http::async_write_header(stream_, *serializer_,
                                 Then([stream = *reply.stream](Connection& self, beast::error_code ec, std::size_t) {
                                     if (ec) return self.Close();
                                     self.Watch(stream);
                                     self.NoticeLeaving();
                                 }));
    }

    void Watch(const EventStream& stream) {
        JobTable& table = server_.api_->Table();
        const std::weak_ptr<Connection> weak = weak_from_this();
        if (stream.job.empty()) {
            watchingAll_ = true;
            watch_ = table.WatchAll([weak](const Job& job, const Json& event, std::size_t index) {
                if (const auto self = weak.lock()) {
                    Json tagged = event;
                    tagged["job_id"] = job.id;
                    self->Push(EventText(tagged, index), false);
                }
            });
            return;
        }
        watchedJob_ = stream.job;
        watch_ = table.Watch(stream.job, stream.from, [weak](const Json& event, std::size_t index) {
            if (const auto self = weak.lock()) {
                const std::string_view name = EventName(event);
                self->Push(EventText(event, index), name == "done" || name == "failed");
            }
        });
        // A job that had ended before the events asked for: nothing more will come.
        const Job* job = table.Find(stream.job);
        if (!lastQueued_ && (job == nullptr || job->state != JobState::Running)) Push({}, true);
    }

    void StopWatching() noexcept {
        if (watch_ == 0 || server_.api_ == nullptr) return;
        JobTable& table = server_.api_->Table();
        if (watchingAll_) {
            table.UnwatchAll(watch_);
        } else {
            table.Unwatch(watchedJob_, watch_);
        }
        watch_ = 0;
    }

    // A read that ends only when the client closes (or sends what it should not).
    void NoticeLeaving() {
        stream_.async_read_some(net::buffer(probe_),
                                Then([](Connection& self, beast::error_code, std::size_t) { self.Close(); }));
    }

    // From the job table, on the server's thread: a stream that cannot take
    // the event (no memory for it) ends, not the job or the table's round.
    void Push(const std::string& text, bool last) noexcept {
        if (state_ != State::Streaming || lastQueued_) return;
        try {
            if (!text.empty()) pending_ += text;
            if (last) {
                lastQueued_ = true;
                StopWatching();
            }
            WriteNext();
        } catch (...) {
            Close();
        }
    }

    void WriteNext() {
        if (writing_ || state_ != State::Streaming) return;
        if (!pending_.empty()) {
            writing_ = true;
            current_.swap(pending_);
            pending_.clear();
            net::async_write(stream_, http::make_chunk(net::buffer(current_)),
                             Then([](Connection& self, beast::error_code ec, std::size_t) {
                                 self.writing_ = false;
                                 if (ec) return self.Close();
                                 self.WriteNext();
                             }));
            return;
        }
        if (lastQueued_ && !ended_) {
            ended_ = true;
            writing_ = true;
            net::async_write(stream_, http::make_chunk_last(),
                             Then([](Connection& self, beast::error_code, std::size_t) {
                                 self.writing_ = false;
                                 self.Close();
                             }));
        }
    }

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Response> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    State state_ = State::Waiting;
    bool trusted_ = false;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();

    std::uint64_t watch_ = 0;
    bool watchingAll_ = false;
    std::string watchedJob_;
    std::string pending_;
    std::string current_;
    bool writing_ = false;
    bool lastQueued_ = false;
    bool ended_ = false;
    std::array<char, 1> probe_{};
};

Server::Server(net::io_context& io, const ServerSettings& settings) : io_(io), settings_(settings), acceptor_(io) {
    const net::ip::tcp::endpoint endpoint(net::ip::make_address(settings.address), settings.port);
    acceptor_.open(endpoint.protocol());
    // No SO_REUSEADDR: on Windows it would let another program take the same port.
    if (endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
}

Server::~Server() = default;

void Server::Start(Api& api) {
    api_ = &api;
    Accept();
}

void Server::Stop() {
    stopped_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    const auto open = connections_;
    for (const auto& connection : open) connection->Close();
}

void Server::Accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, net::ip::tcp::socket socket) {
        if (stopped_) return;
        if (ec) {
            // Out of descriptors, say: tried again a moment later rather than at once and again.
            try {
                auto timer = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(100));
                timer->async_wait([this, timer](beast::error_code) {
                    if (!stopped_) Accept();
                });
                return;
            } catch (...) {}
        } else {
            try {
                Accepted(std::move(socket));
            } catch (...) {
                // No memory for the connection: it is closed with the socket.
            }
        }
        Accept();
    });
}

void Server::Accepted(net::ip::tcp::socket socket) {
    if (Untrusted() >= settings_.mostUntrusted) MakeRoom(false);
    if (connections_.size() >= settings_.mostConnections && !MakeRoom(true)) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections_.push_back(connection);
    connection->Start();
}

std::size_t Server::Untrusted() const {
    std::size_t untrusted = 0;
    for (const auto& connection : connections_) untrusted += connection->Trusted() ? 0 : 1;
    return untrusted;
}

bool Server::MakeRoom(bool trustedToo) {
    Connection* chosen = nullptr;
    const auto better = [&](const Connection& c) {
        if (chosen == nullptr) return true;
        // An untrusted one first; then the one whose request began longest ago.
        if (c.Trusted() != chosen->Trusted()) return !c.Trusted();
        return c.Since() < chosen->Since();
    };
    for (const auto& connection : connections_) {
        if (connection->Closable(trustedToo) && better(*connection)) chosen = connection.get();
    }
    if (chosen == nullptr) return false;
    chosen->Close();
    return true;
}

void Server::Forget(Connection* connection) noexcept {
    connections_.remove_if([connection](const std::shared_ptr<Connection>& c) { return c.get() == connection; });
}

}  // namespace tool::serve

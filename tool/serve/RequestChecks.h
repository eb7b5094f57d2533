// Who may drive the local server: only the page it served, in a browser on this
// machine. Every request must name this server in its Host header (a page whose
// name was rebound to 127.0.0.1 names another), an Origin when it sends one must
// be this server's own (a page elsewhere that posts here sends its own), and
// every API request carries the run's token in a header (a page elsewhere
// cannot read it: it stays in the address's fragment, which no request sends,
// and it is no cookie, which the browser would add to a request from anywhere;
// the browser gets the address from a file of the user's alone, never on a
// command line).
//
// These are plain functions of the request's fields, so that they are tested
// without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tool::serve {

struct ServerIdentity {
    std::uint16_t port = 0;  // the port the server listens on
    std::string token;       // 32 hexadecimal digits
};

// The header the page sends the token in.
inline constexpr std::string_view kTokenHeader = "X-Vantrel-Token";

// 128 random bits from the system, as 32 lowercase hexadecimal digits.
std::string MakeToken();

// A refusal: the HTTP status and the message for the error's JSON.
struct Refusal {
    int status;
    std::string kind;  // "wrong-host", "wrong-origin", "no-token", "wrong-token"
    std::string message;
};

// Host: "127.0.0.1:PORT", "[::1]:PORT" or "localhost:PORT" (any case), this
// server's port; otherwise 421.
std::optional<Refusal> CheckHost(std::string_view host, const ServerIdentity& server);
// Origin, when sent: "http://" and one of those; otherwise 403.
std::optional<Refusal> CheckOrigin(std::optional<std::string_view> origin, const ServerIdentity& server);
// The token header, for the API: missing or another token, 401. Compared in
// constant time.
std::optional<Refusal> CheckToken(std::optional<std::string_view> token, const ServerIdentity& server);

// All three in that order; the token only for paths under /api/.
std::optional<Refusal> CheckRequest(std::string_view path, std::string_view host,
                                    std::optional<std::string_view> origin, std::optional<std::string_view> token,
                                    const ServerIdentity& server);

// Whether an address may be listened on: 127.0.0.1 or ::1 (and "localhost",
// taken as 127.0.0.1). The parsed address and port of "ADDRESS:PORT",
// "[::1]:PORT", "ADDRESS" (port 0: a free one).
struct ListenAddress {
    std::string address;  // "127.0.0.1" or "::1"
    std::uint16_t port = 0;
};
// Throws UsageError naming what is wrong ("only 127.0.0.1 or ::1: 0.0.0.0 would
// let other machines in").
ListenAddress ParseListenAddress(std::string_view text);

// The headers every response carries, as (name, value).
struct SecurityHeader {
    std::string_view name;
    std::string_view value;
};
inline constexpr SecurityHeader kSecurityHeaders[] = {
    {"Content-Security-Policy", "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

}  // namespace tool::serve

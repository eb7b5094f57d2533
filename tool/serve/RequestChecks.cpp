/*
 * Decides whether a request may be answered, from its path, Host, Origin and token, and reads the
 * address given to --listen. CheckRequest runs the checks in a fixed order and returns the first
 * refusal, with its HTTP status, kind and message; no value means the request may go on. The Host
 * and Origin checks share IsThisServer, so both accept the same names and port. ParseListenAddress
 * instead throws a UsageError for text it does not take.
 */
#include "tool/serve/RequestChecks.h"

#include <array>
#include <cctype>
#include <charconv>

#include "platform/Random.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool::serve {

namespace {

// The IPv6 name has its brackets, as it is written in a Host header or an origin.
constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "[::1]", "localhost"};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char, which a byte above 127 can
        // be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// "NAME:PORT" with one of the loopback names and exactly this port (no
// leading zeros, no sign, nothing after it).
bool IsThisServer(std::string_view hostAndPort, std::uint16_t port) {
    // The last colon, as the IPv6 name has its own: "[::1]:8080" splits into "[::1]" and "8080".
    const std::size_t colon = hostAndPort.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = hostAndPort.substr(0, colon);
    const std::string_view digits = hostAndPort.substr(colon + 1);
    if (digits != std::to_string(port)) return false;
    for (const std::string_view loopback : kLoopbackNames) {
        if (SameIgnoringCase(name, loopback)) return true;
    }
    return false;
}

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
    // Five digits are enough for 65535 and cannot overflow `value`.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" is caught by `end`, and
    // "65536" by the range.
    if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string MakeToken() {
    std::array<std::uint8_t, 16> bytes{};
    platform::RandomBytes(bytes);
    return HexBytes(bytes.data(), bytes.size(), "", true);
}

std::optional<Refusal> CheckHost(std::string_view host, const ServerIdentity& server) {
    if (IsThisServer(host, server.port)) return std::nullopt;
    return Refusal{421, "wrong-host",
                   "this server answers to 127.0.0.1:" + std::to_string(server.port) +
                       " and localhost:" + std::to_string(server.port) + " only"};
}

std::optional<Refusal> CheckOrigin(std::optional<std::string_view> origin, const ServerIdentity& server) {
    // Browsers leave Origin out of ordinary page loads, and other clients may send none, so its
    // absence is no refusal.
    if (!origin) return std::nullopt;
    constexpr std::string_view kScheme = "http://";
    // The origin "null" fails on the scheme, and so does https.
    if (origin->substr(0, kScheme.size()) == kScheme && IsThisServer(origin->substr(kScheme.size()), server.port)) {
        return std::nullopt;
    }
    return Refusal{403, "wrong-origin", "requests from other pages are refused"};
}

std::optional<Refusal> CheckToken(std::optional<std::string_view> token, const ServerIdentity& server) {
    if (!token || token->empty()) {
        return Refusal{401, "no-token",
                       "the request has no " + std::string(kTokenHeader) +
                           " header: open the file that vantrel-tool serve printed (or, at its terminal, the "
                           "address with the token)"};
    }
    // Every character is looked at, whatever the first difference, so the time
    // taken does not tell how much of a guess was right.
    unsigned difference = token->size() == server.token.size() ? 0 : 1;
    // The loop runs over this run's token, so a longer guess with the right beginning differs only
    // in size: for "ab" against "abc" every XOR gives 0, but the 1 set above stays, since OR never
    // clears a bit.
    for (std::size_t i = 0; i < server.token.size(); ++i) {
        const char given = i < token->size() ? (*token)[i] : '\0';
        difference |= static_cast<unsigned char>(given) ^ static_cast<unsigned char>(server.token[i]);
    }
    if (difference == 0) return std::nullopt;
    return Refusal{401, "wrong-token",
                   "the token is not this run's: open the file that vantrel-tool serve printed last"};
}

std::optional<Refusal> CheckRequest(std::string_view path, std::string_view host,
                                    std::optional<std::string_view> origin, std::optional<std::string_view> token,
                                    const ServerIdentity& server) {
    if (auto refused = CheckHost(host, server)) return refused;
    if (auto refused = CheckOrigin(origin, server)) return refused;
    constexpr std::string_view kApi = "/api/";
    // The page's own files need no token. The slash in the prefix keeps a path such as "/apiary"
    // out, and "/api" alone is named separately.
    if (path.substr(0, kApi.size()) == kApi || path == "/api") return CheckToken(token, server);
    return std::nullopt;
}

ListenAddress ParseListenAddress(std::string_view text) {
    std::string_view address = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            throw UsageError("--listen " + std::string(text) + ": no closing ]", "serve");
        // For "[::1]:8080" the address becomes "::1", without brackets, and the port "8080".
        address = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw UsageError("--listen " + std::string(text) + ": ':PORT' expected after ]", "serve");
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        // A second colon means that no port can be told apart, so "::1:8080" is taken whole as an
        // address and refused below; an IPv6 address with a port needs the brackets.
        if (text.find(':', colon + 1) != std::string_view::npos) {
            address = text;  // a bare IPv6 address
        } else {
            address = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    ListenAddress parsed;
    // The name is turned into the IPv4 address here, without a lookup.
    if (address == "127.0.0.1" || address == "localhost") {
        parsed.address = "127.0.0.1";
    } else if (address == "::1") {
        parsed.address = "::1";
    } else {
        throw UsageError("--listen " + std::string(text) +
                             ": only 127.0.0.1 or ::1, this machine's own loopback "
                             "address, is allowed (any other would let other machines drive the dive computer)",
                         "serve");
    }
    if (!port.empty() || (text.size() > address.size() && text.back() == ':')) {
        const auto number = ParsePort(port);
        if (!number)
            throw UsageError("--listen " + std::string(text) + ": the port must be a number 0 to 65535", "serve");
        parsed.port = *number;
    }
    return parsed;
}

}  // namespace tool::serve

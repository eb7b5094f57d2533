// Who may drive the local server, rule by rule, on the request's fields alone:
// the Host header (against a name rebound to 127.0.0.1), the Origin (against
// another page that posts here), the token (against anyone who has not read
// the printed address), and the addresses it may listen on.
#include <gtest/gtest.h>

#include <set>

#include "tool/Failure.h"
#include "tool/serve/RequestChecks.h"

namespace {

using tool::serve::CheckHost;
using tool::serve::CheckOrigin;
using tool::serve::CheckRequest;
using tool::serve::CheckToken;
using tool::serve::ParseListenAddress;
using tool::serve::ServerIdentity;

// Calls the request checks directly with header values as text, so no socket is needed. A check
// returns nothing when the request may pass, and otherwise a refusal with its HTTP status; the
// combined check applies the Host, Origin and token rules to one request. The listen address is
// judged differently: a bad one throws. The tables below spell out this port and variants of this
// token, so changing either here means changing them too.
const ServerIdentity kServer{47101, "0123456789abcdef0123456789abcdef"};

// GoogleTest finds PrintTo by the argument's type and uses it to show the parameter; the empty
// host gets a visible name.
struct HostCase {
    const char* host;
    bool allowed;
    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << (*c.host ? c.host : "(empty)"); }
};

class HostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTest, OnlyTheLoopbackNamesWithThisPort) {
    const auto refused = CheckHost(GetParam().host, kServer);
    // An empty optional means allowed, hence the negation; the status is looked at only when there
    // is a refusal.
    EXPECT_EQ(!refused.has_value(), GetParam().allowed) << GetParam().host;
    if (refused) {
        EXPECT_EQ(refused->status, 421);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostTest,
    ::testing::Values(HostCase{"127.0.0.1:47101", true}, HostCase{"localhost:47101", true},
                      HostCase{"LocalHost:47101", true}, HostCase{"[::1]:47101", true},
                      // A rebound name reaches 127.0.0.1 but names itself.
                      HostCase{"evil.example:47101", false}, HostCase{"localhost.evil.example:47101", false},
                      HostCase{"127.0.0.1.evil.example:47101", false},
                      // Another port is another server; so is none.
                      HostCase{"127.0.0.1:47102", false}, HostCase{"127.0.0.1", false}, HostCase{"localhost", false},
                      HostCase{"127.0.0.1:047101", false}, HostCase{"127.0.0.1:+47101", false},
                      HostCase{"127.0.0.1:47101:47101", false}, HostCase{"127.0.0.2:47101", false},
                      HostCase{"localhost.:47101", false}, HostCase{"[::1]", false}, HostCase{"::1:47101", false},
                      HostCase{"0.0.0.0:47101", false}, HostCase{"", false}, HostCase{":47101", false},
                      HostCase{"user@127.0.0.1:47101", false}));

// A missing header and an empty one are different cases with different results, so null and ""
// must not be merged. PrintTo tests for null before it looks at the first character.
struct OriginCase {
    const char* origin;  // null: no Origin header
    bool allowed;
    friend void PrintTo(const OriginCase& c, std::ostream* os) {
        *os << (!c.origin ? "(none)" : *c.origin ? c.origin : "(empty)");
    }
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, AbsentOrThisServersOwn) {
    const char* origin = GetParam().origin;
    // Null has to become nullopt here, because a string_view must not be built from a null
    // pointer.
    const auto refused =
        CheckOrigin(origin == nullptr ? std::nullopt : std::optional<std::string_view>(origin), kServer);
    EXPECT_EQ(!refused.has_value(), GetParam().allowed) << (origin ? origin : "(none)");
    if (refused) {
        EXPECT_EQ(refused->status, 403);
    }
}

// Scheme, host and port must all match: https on the same host and port is refused. So is a
// trailing slash, since an Origin carries no path. "null" is the text browsers send for an opaque
// origin, such as a sandboxed frame, and does not count as an absent header.
INSTANTIATE_TEST_SUITE_P(
    Origins, OriginTest,
    ::testing::Values(OriginCase{nullptr, true}, OriginCase{"http://127.0.0.1:47101", true},
                      OriginCase{"http://localhost:47101", true}, OriginCase{"http://[::1]:47101", true},
                      // A page served on another loopback port is another origin.
                      OriginCase{"http://127.0.0.1:8080", false}, OriginCase{"https://127.0.0.1:47101", false},
                      OriginCase{"http://evil.example", false}, OriginCase{"http://evil.example:47101", false},
                      OriginCase{"null", false}, OriginCase{"", false}, OriginCase{"http://127.0.0.1:47101/", false},
                      OriginCase{"127.0.0.1:47101", false}, OriginCase{"file://", false}));

// `kind` is the word the refusal must carry, which tells a token not given from one that does not
// match.
struct TokenCase {
    const char* token;  // null: no header
    const char* kind;   // null: accepted
    friend void PrintTo(const TokenCase& c, std::ostream* os) {
        *os << (!c.token ? "(none)" : *c.token ? c.token : "(empty)");
    }
};

class TokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTest, OnlyThisRunsToken) {
    const char* token = GetParam().token;
    const auto refused = CheckToken(token == nullptr ? std::nullopt : std::optional<std::string_view>(token), kServer);
    if (GetParam().kind == nullptr) {
        EXPECT_FALSE(refused.has_value()) << token;
        return;
    }
    // This must be an ASSERT: the lines after it read through the optional, which is not allowed
    // when it is empty.
    ASSERT_TRUE(refused.has_value()) << (token ? token : "(none)");
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->kind, GetParam().kind);
    EXPECT_EQ(refused->message.find(kServer.token), std::string::npos) << "a refusal must not tell the token";
}

// An empty header counts as no token. The near misses differ in the last character, the first, the
// letter case, or the length by one either way, so a comparison that stops early or looks at a
// prefix fails one of them. The leading space shows that the value is not trimmed for the caller.
INSTANTIATE_TEST_SUITE_P(Tokens, TokenTest,
                         ::testing::Values(TokenCase{"0123456789abcdef0123456789abcdef", nullptr},
                                           TokenCase{nullptr, "no-token"}, TokenCase{"", "no-token"},
                                           TokenCase{"0123456789abcdef0123456789abcdee", "wrong-token"},
                                           TokenCase{"1123456789abcdef0123456789abcdef", "wrong-token"},
                                           TokenCase{"0123456789ABCDEF0123456789ABCDEF", "wrong-token"},
                                           TokenCase{"0123456789abcdef0123456789abcde", "wrong-token"},
                                           TokenCase{"0123456789abcdef0123456789abcdef0", "wrong-token"},
                                           TokenCase{"0123456789abcdef", "wrong-token"},
                                           TokenCase{" 0123456789abcdef0123456789abcdef", "wrong-token"}));

TEST(RequestCheckTest, ThePageItselfNeedsNoTokenButTheRightHostAndOrigin) {
    // The page is loaded before it can read the token from its address.
    EXPECT_FALSE(CheckRequest("/", "127.0.0.1:47101", std::nullopt, std::nullopt, kServer));
    EXPECT_FALSE(CheckRequest("/app.js", "localhost:47101", std::nullopt, std::nullopt, kServer));
    EXPECT_EQ(CheckRequest("/", "evil.example:47101", std::nullopt, std::nullopt, kServer)->status, 421);
    EXPECT_EQ(CheckRequest("/", "127.0.0.1:47101", "http://evil.example", std::nullopt, kServer)->status, 403);
    // Every API path needs it, even one that does not exist.
    for (const char* path : {"/api", "/api/", "/api/ports", "/api/jobs", "/api/nothing"}) {
        // Host is right and Origin absent, so the 401 can come only from the token. "/api" without
        // a slash is in the list because a test for the prefix "/api/" alone would let it through.
        const auto refused = CheckRequest(path, "127.0.0.1:47101", std::nullopt, std::nullopt, kServer);
        ASSERT_TRUE(refused.has_value()) << path;
        EXPECT_EQ(refused->status, 401) << path;
    }
    // The Host is judged first: a rebound name learns nothing about the token.
    EXPECT_EQ(CheckRequest("/api/ports", "evil.example:47101", "http://evil.example", "x", kServer)->status, 421);
    // The same path passes once Host, Origin and token are all this server's own.
    EXPECT_FALSE(CheckRequest("/api/ports", "127.0.0.1:47101", "http://127.0.0.1:47101", kServer.token, kServer));
}

TEST(RequestCheckTest, TokensAre128RandomBitsInHexadecimal) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = tool::serve::MakeToken();
        // 32 hexadecimal digits of 4 bits each make the 128 bits.
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    // The set drops duplicates, so 64 entries mean 64 different tokens. With 128 random bits a
    // chance repeat is out of the question in practice; a failure points to the generator.
    EXPECT_EQ(seen.size(), 64u) << "every run has a token of its own";
}

// For a refused text the port is a mere filler, as the test returns before comparing it.
struct ListenCase {
    const char* text;
    const char* address;  // null: refused
    std::uint16_t port;
    friend void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.text; }
};

class ListenTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenTest, LoopbackOnly) {
    const ListenCase& c = GetParam();
    if (c.address == nullptr) {
        EXPECT_THROW(ParseListenAddress(c.text), tool::UsageError) << c.text;
        return;
    }
    const auto parsed = ParseListenAddress(c.text);
    EXPECT_EQ(parsed.address, c.address) << c.text;
    EXPECT_EQ(parsed.port, c.port) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenTest,
    ::testing::Values(ListenCase{"127.0.0.1:8080", "127.0.0.1", 8080}, ListenCase{"127.0.0.1", "127.0.0.1", 0},
                      ListenCase{"localhost:8080", "127.0.0.1", 8080}, ListenCase{"[::1]:8080", "::1", 8080},
                      ListenCase{"[::1]", "::1", 0}, ListenCase{"::1", "::1", 0},
                      ListenCase{"127.0.0.1:0", "127.0.0.1", 0}, ListenCase{"127.0.0.1:65535", "127.0.0.1", 65535},
                      // Anything another machine could reach is refused.
                      ListenCase{"0.0.0.0:8080", nullptr, 0}, ListenCase{"[::]:8080", nullptr, 0},
                      ListenCase{"::", nullptr, 0}, ListenCase{"192.168.1.20:8080", nullptr, 0},
                      ListenCase{"example.com:8080", nullptr, 0}, ListenCase{":8080", nullptr, 0},
                      ListenCase{"127.0.0.2:8080", nullptr, 0}, ListenCase{"127.1:8080", nullptr, 0},
                      // Ports that are no ports.
                      ListenCase{"127.0.0.1:65536", nullptr, 0}, ListenCase{"127.0.0.1:-1", nullptr, 0},
                      ListenCase{"127.0.0.1:", nullptr, 0}, ListenCase{"127.0.0.1:80a", nullptr, 0},
                      ListenCase{"[::1]:", nullptr, 0}, ListenCase{"[::1", nullptr, 0},
                      ListenCase{"[::1]8080", nullptr, 0}));

}  // namespace

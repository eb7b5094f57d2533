/*
 * Builds the pieces of text the commands print: coloured words, the error line, hex numbers and
 * one-line JSON. Only ErrorLine writes anything; the others return strings.
 */
#include "tool/Output.h"

#include <cstdio>

namespace tool {

std::string Coloured(Environment& env, platform::Stream stream, std::string_view sgr, std::string_view text) {
    if (!env.Colour(stream)) return std::string(text);
    return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

void ErrorLine(Environment& env, std::string_view text) {
    env.Err(Coloured(env, platform::Stream::Err, "1;31", "vantrel-tool:") + " " + std::string(text) + "\n");
}

std::string HexDigits(std::uint32_t value, int digits, bool lowerCase) {
    char text[16];
    // `digits` is a minimum width: 0x1A2B with 2 still gives "1A2B". The buffer holds 15
    // characters, and a 32-bit value needs at most 8.
    std::snprintf(text, sizeof text, lowerCase ? "%0*x" : "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

std::string Hex(std::uint32_t value, int digits) { return "0x" + HexDigits(value, digits); }

std::string HexBytes(const std::uint8_t* bytes, std::size_t count, std::string_view between, bool lowerCase) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    text.reserve(count * (2 + between.size()));
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += between;
        // High half first: 0x05 gives '0', then '5'.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// An indent of -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
std::string JsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tool

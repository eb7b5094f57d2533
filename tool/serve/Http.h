// Boost.Beast and Asio as the local server uses them. Every file of the server
// includes them through here: Boost 1.74's Asio uses std::exchange without
// including <utility> (GCC 12 in C++20 then stops), so that comes first. On
// Windows, Asio brings in <windows.h>, whose macros (NOPARITY, SETRTS...) take
// the names of the device layer's constants: a file that needs the device's
// headers includes them before this one, or keeps apart (Views.h).
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

namespace tool::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

}  // namespace tool::serve

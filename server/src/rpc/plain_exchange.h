#pragma once

// One HTTP exchange straight on a connected, non-blocking TCP socket: the
// request goes out with one sendmsg when the kernel takes it whole, the
// answer comes in with as few recv calls as its size needs, and poll waits
// only when the socket would block, for no longer than the time left until
// the exchange's deadline. No reactor, no timer re-armed per operation, no
// type-erased handler. Included only by transport .cpp files: it brings in
// Beast's parser.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

#include "rpc/net_connect.h"

namespace rpc::net {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

/// Bytes read from the socket at a time, as Beast's own read takes: a
/// connection's buffer is given this much room up front, and ReadResponse
/// reads no more than this at once.
inline constexpr size_t kReadChunk = 64 * 1024;

/// Writes `head` and then `body` to `fd` before `deadline`. Errors are
/// those of the system call (a closed peer: "Broken pipe", "Connection reset
/// by peer"), or beast::error::timeout once the deadline passed.
boost::system::error_code SendAll(int fd, std::string_view head, std::string_view body,
                                  Deadline deadline);

/// Reads one response from `fd` into `parser` before `deadline`, through
/// `buffer`: bytes it already holds are parsed first, and bytes that came
/// past the response stay in it. The errors are those Beast's http::read
/// gives (http::error::end_of_stream when the peer closed before any byte,
/// the parser's own, "buffer overflow" once `buffer` is full), the system
/// call's, or beast::error::timeout once the deadline passed, however the
/// peer paces its bytes.
boost::system::error_code ReadResponse(int fd, boost::beast::flat_buffer& buffer,
                                       ResponseParser& parser, Deadline deadline);

}  // namespace rpc::net

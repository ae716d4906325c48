#pragma once
// The byte stream under a connection: a TCP socket, a TLS stream over one, or a Unix socket.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "korbal_base/error.hpp"
#include "korbal_redis/url.hpp"

namespace korbal::redis::detail {

class Deadline;

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes every byte of `data` unless it fails: the error, and how many bytes were written
  // before it (all of them without one).
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_all(
      boost::asio::const_buffer data) = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer into) = 0;
  virtual void close() = 0;
  // Whether the peer has sent something not yet read (bytes, the end of the stream or an error),
  // seen at once without waiting or reading.
  virtual bool input_waiting() = 0;
};

// Connects to the server that `info` names and, for TLS, completes the handshake with the server's
// name checked against its certificate (the platform's trusted roots). Every wait of it (the name
// lookup, each connect, the handshake) is watched by `deadline`, started by the caller: past it the
// wait ends and this fails. The returned stream's socket stays watched. The stream's I/O object runs
// on `executor`.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> connect_stream(const ConnectionInfo& info,
                                                                       boost::asio::any_io_executor executor,
                                                                       Deadline& deadline);

}  // namespace korbal::redis::detail

#pragma once
// The runtime's socket objects: UDP with segmentation offload, ECN and destination addresses,
// TCP streams and listeners. Each stays registered with the io_context of the task that made
// it and is closed when its last reference goes.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

// Segments one send may carry once the kernel has accepted UDP_SEGMENT, and segments one
// receive may coalesce once it has accepted UDP_GRO.
inline constexpr size_t kMaxGsoSegments = 512;
inline constexpr size_t kGroSegments = 64;
inline constexpr size_t kTcpSendBuffer = 131072;

// One outgoing datagram record. With `segment_size`, `contents` is a run of datagrams of that
// size (the last may be shorter) sent in one call.
struct Transmit {
  SocketAddr destination;
  std::optional<uint8_t> ecn;
  std::span<const uint8_t> contents;
  std::optional<size_t> segment_size;
  std::optional<boost::asio::ip::address> src_ip;
};

// One received record: `len` bytes from `addr`, coalesced datagrams of `stride` bytes each
// (the last may be shorter).
struct RecvMeta {
  SocketAddr addr;
  size_t len = 0;
  size_t stride = 0;
  std::optional<uint8_t> ecn;
  std::optional<boost::asio::ip::address> dst_ip;
};

class UdpSocket {
 public:
  UdpSocket(boost::asio::ip::udp::socket io, size_t max_gso_segments, size_t gro_segments);

  std::string debug() const;
  IoResult<SocketAddr> local_addr() const;

  // Sends one record, waiting while the socket is not writable.
  Task<IoResult<void>> send(Transmit transmit);
  // One attempt; WouldBlock when the socket is not writable.
  IoResult<void> try_send(const Transmit& transmit);
  // Receives at least one record, one per buffer, waiting until data arrives; the number of
  // records filled.
  Task<IoResult<size_t>> recv_many(std::span<std::span<uint8_t>> buffers, std::span<RecvMeta> meta);
  // The same without waiting: WouldBlock when nothing is ready. The driver's drain.
  IoResult<size_t> try_recv_many(std::span<std::span<uint8_t>> buffers, std::span<RecvMeta> meta);

  size_t max_gso_segments() const { return max_gso_segments_; }
  size_t gro_segments() const { return gro_segments_; }

  Task<IoResult<void>> send_to(std::span<const uint8_t> contents, SocketAddr destination);
  Task<IoResult<RecvMeta>> recv(std::span<uint8_t> buffer);

  int native_handle() { return io_.native_handle(); }

 private:
  boost::asio::ip::udp::socket io_;
  bool ipv6_;
  size_t max_gso_segments_;
  size_t gro_segments_;
};

class TcpStream {
 public:
  TcpStream(boost::asio::ip::tcp::socket read_half, boost::asio::ip::tcp::socket write_half,
            SocketAddr local, SocketAddr peer);

  std::string debug() const;
  // Bytes read, 0 at the end of the stream.
  Task<IoResult<size_t>> read(std::span<uint8_t> buffer);
  Task<IoResult<void>> write_all(std::span<const uint8_t> contents);
  SocketAddr local_addr() const { return local_; }
  SocketAddr peer_addr() const { return peer_; }
  Task<IoResult<void>> writable();
  // One non-waiting write: bytes written, WouldBlock, "failed to write any bytes" (WriteZero).
  IoResult<size_t> try_write(std::span<const uint8_t> contents);
  // SO_SNDBUF to kTcpSendBuffer.
  IoResult<void> set_send_buffer();
  // 0 reading, 1 writing, 2 both.
  IoResult<void> shutdown(int direction);

  // For socket options; both halves share one socket.
  int native_handle() { return read_half_.native_handle(); }

 private:
  boost::asio::ip::tcp::socket read_half_;
  boost::asio::ip::tcp::socket
      write_half_;  // a duplicate descriptor: reads and writes never share an object
  SocketAddr local_;
  SocketAddr peer_;
};

class TcpListener {
 public:
  explicit TcpListener(boost::asio::ip::tcp::acceptor io);

  std::string debug() const;
  struct Accepted {
    std::shared_ptr<TcpStream> stream;
    SocketAddr remote;
  };
  Task<IoResult<Accepted>> accept();
  IoResult<SocketAddr> local_addr() const;

 private:
  boost::asio::ip::tcp::acceptor io_;
};

IoError write_zero_error();

// The write loop of TcpStream::write_all over any writable/try_write pair.
Task<IoResult<void>> write_all_with(
    std::function<Task<IoResult<void>>()> writable,
    std::function<IoResult<size_t>(std::span<const uint8_t>)> try_write,
    std::span<const uint8_t> contents);

}  // namespace webrtc

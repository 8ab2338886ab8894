#pragma once
// What the tunnel code sees of one peer-to-peer QUIC connection: its peer's identity, the
// negotiated application protocol, bidirectional streams, unreliable datagrams and the paths the
// connection runs on. The real implementation lives behind Endpoint; testing/support/fake_p2p.hpp
// offers an in-memory pair with the same behaviour for unit tests.
//
// Every awaitable here may be awaited from any executor and honours per-operation cancellation
// (a cancelled wait fails with "operation cancelled" and leaves the object usable).
//
// Errors carry typed payloads (Error::find<P>()):
// - ConnectionClosed: any operation on a connection that has ended, and a failed handshake;
// - StreamReset: a read after the peer reset its sending half;
// - StreamStopped: a write after the peer asked this side to stop sending;
// - EndedEarly: read_exact when the peer finished the stream before enough bytes came;
// - DatagramRefused: a datagram that cannot be sent at all (unsupported or too large);
// - Cancelled: the awaiting operation was cancelled.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/async/cancellation.hpp"
#include "base/src/error.hpp"

namespace zodazador::p2p {

// An endpoint's identity: its Ed25519 public key.
using EndpointId = std::array<uint8_t, 32>;

// How a connection ended. Every operation on an ended connection fails with an error carrying it.
struct ConnectionClosed {
  enum class Kind {
    Application,  // closed by an application with `code` and `reason` (either side)
    Transport,  // a QUIC transport or TLS error (TLS alerts are 0x100 + alert); handshake refusals
    TimedOut,   // idle time-out or handshake time-out
    EndpointClosed,  // this side's endpoint was closed (the peer sees Application 0)
  };
  Kind kind = Kind::Application;
  bool by_peer = false;  // the peer sent the close; false when this side closed or timed out
  uint64_t code = 0;
  std::string reason;

  friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};
// "connection closed by peer: code 0: too many refused passes" and the like.
std::string describe(const ConnectionClosed& c);
Error closed_error(const ConnectionClosed& c);

struct StreamReset {  // the peer reset its sending half with `code`
  uint64_t code = 0;
};
struct StreamStopped {  // the peer stopped its receiving half with `code`
  // The QUIC stack tells the code only once the stream has closed; before that it reads 0.
  uint64_t code = 0;
};
struct EndedEarly {  // the stream finished before read_exact was satisfied
  size_t got = 0;    // bytes that did arrive (they are in the buffer)
};
// The one cancellation error of every awaitable that returns a Result.
using async::Cancelled;
using async::cancelled_error;

struct DatagramRefused {
  enum class Why { Unsupported, TooLarge };
  Why why = Why::Unsupported;
};

// The sending half of a bidirectional stream. Releasing it without finish() or reset() finishes
// it: data written so far is still delivered.
class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual uint64_t id() const = 0;
  // Queues all of `data`, waiting while the stream's bounded send buffer is full. Cancelled while
  // waiting, a prefix of `data` may already be queued.
  virtual asio::awaitable<Result<void>> write(std::span<const uint8_t> data) = 0;
  // Ends the stream after the data queued so far (QUIC FIN). Does not wait.
  virtual Result<void> finish() = 0;
  // Abandons the stream with an application error code; queued data may be dropped.
  virtual void reset(uint64_t code) = 0;
};

// The receiving half of a bidirectional stream. Releasing it before the end was read stops it
// with code 0.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual uint64_t id() const = 0;
  // Waits for at least one byte and returns how many were copied into `buf` (non-empty), or 0
  // once the peer finished the stream and every byte was read.
  virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Tells the peer to stop sending (STOP_SENDING with `code`); later reads fail.
  virtual void stop(uint64_t code) = 0;

  // Fills `buf` completely; EndedEarly when the stream finishes first.
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> buf);
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

enum class PathKind { Direct, Relay };

struct PathInfo {
  PathKind kind = PathKind::Direct;
  asio::ip::udp::endpoint remote;   // Direct: the peer's socket address
  std::string relay_url;            // Relay: the relay server's URL
  std::chrono::nanoseconds rtt{0};  // smoothed round-trip estimate of this path
  bool selected = false;            // the path the connection currently sends on
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual EndpointId remote_id() const = 0;
  // The negotiated application protocol name ("" when none was negotiated).
  virtual std::string alpn() const = 0;

  // The next stream the peer opened (seen once its first byte, finish or reset arrives).
  virtual asio::awaitable<Result<BiStream>> accept_bi() = 0;
  // Opens a stream, waiting while the peer's stream limit is reached.
  virtual asio::awaitable<Result<BiStream>> open_bi() = 0;

  // Closes the connection with an application error code and reason (truncated to what fits a
  // packet). Does not wait; later calls do nothing.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  // Completes when the connection has ended, telling how (an error only when cancelled).
  virtual asio::awaitable<Result<ConnectionClosed>> closed() = 0;
  // How the connection ended, or nothing while it is open.
  virtual std::optional<ConnectionClosed> close_reason() const = 0;

  // Queues one unreliable datagram without waiting. When the bounded send queue is full the
  // oldest queued datagram is dropped. Fails when the peer takes no datagrams, when the datagram
  // is larger than max_datagram_size(), or when the connection has ended.
  virtual Result<void> send_datagram(std::vector<uint8_t> datagram) = 0;
  // The next datagram from the peer. Datagrams are kept from the first call on (received ones
  // beyond a bounded queue drop the oldest); those that came before it were dropped, so that a
  // connection whose application reads none holds none.
  virtual asio::awaitable<Result<std::vector<uint8_t>>> read_datagram() = 0;
  // The largest datagram that fits the current path and the peer's limit; nothing when the peer
  // takes no datagrams. It can change as the path changes: ask each time.
  virtual std::optional<size_t> max_datagram_size() const = 0;

  virtual std::vector<PathInfo> paths() const = 0;

  // The peer of an accepted connection has shown the right to more than a key (it has paid): the
  // connection leaves the passless places (EndpointLimits::max_passless_per_host), and,
  // relayed through an endpoint with RelayOptions::direct_needs_allow, may now look for a direct
  // path. A no-op on a dialled connection.
  virtual void mark_paid() {}
};

}  // namespace zodazador::p2p

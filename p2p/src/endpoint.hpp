#pragma once
// A peer-to-peer QUIC endpoint: one identity (an Ed25519 key), the UDP sockets it is bound to,
// and the connections it accepts and dials. Endpoint::bind makes the real one;
// testing/support/fake_p2p.hpp has an in-memory stand-in for unit tests, and
// testing/support/endpoint_probe.hpp reaches into the real one (endpoint_hooks.hpp).

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::p2p {

// The endpoint layer's name resolver: how the endpoint resolves the names it needs (relay hosts,
// address discovery). The agent hands in its own layered resolver.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string describe() const = 0;
  virtual asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string name) = 0;
  virtual asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string name) = 0;
  // Each record's character strings joined.
  virtual asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name) = 0;
  virtual void clear_cache() = 0;
  // A new resolver of the same kind for the endpoint to use from then on.
  virtual std::shared_ptr<Resolver> renew() const = 0;
};

// Every relay's QUIC address discovery port.
inline constexpr uint16_t kRelayQuicPort = 7842;

struct RelayServer {
  std::string url;
  uint16_t quic_port = kRelayQuicPort;  // QUIC address discovery
};

struct RelayState {
  enum class Status { Connecting, Connected, Failed };
  std::string url;
  Status status = Status::Connecting;
  std::string error;  // Failed: what went wrong
};

// One of the endpoint's own addresses: a local socket address, or the relay it is reachable by.
struct OwnAddress {
  PathKind kind = PathKind::Direct;
  asio::ip::udp::endpoint addr;
  std::string relay_url;
};

// The layer's protective defaults; tests shorten them.
struct EndpointLimits {
  // Established and handshaking together. With all of them taken, a newcomer's first packet
  // takes the place of a handshake, or of an accepted connection (a passless one before a paid
  // one; never one running a tunnel), as the caps of groups below say.
  size_t max_connections = 4096;
  // Incoming handshakes in flight. When they are all taken, a newcomer whose host (or prefix,
  // or relay) holds none, or two fewer than another, takes one of that one's places at random
  // (one whose protection below is over, and only when none is, one whose answer hold is not);
  // within a host over its share, the one that has gone longest without news whose protection
  // is over.
  // A device that got a place keeps it from a flood that comes from fewer groups than this; each
  // place holds one server handshake's state.
  size_t max_handshakes = 2048;
  // Past this many incoming handshakes in flight and passless connections, with max_connections
  // reached, or where it would take another's place, a first packet must come back through a
  // Retry before it gets any: a sender that cannot receive our answers then holds no place and
  // takes none (0: always), and every place taken once room is short has its peer's round trip.
  // Relayed senders answer theirs through the relay, so replayed first packets hold none either.
  size_t retry_above_handshakes = 64;
  // A host's share of the handshake places. It bites only while every place is taken (or the
  // endpoint has no room): then a host over its share gives up its own places to its newcomers,
  // and the others take from it. While places are free a host may hold more, so a neighbour
  // that keeps its share busy with first packets or answered handshakes does not lock out the
  // devices behind its address (a carrier NAT puts many behind one); it must fill the whole
  // table instead, and even then a device of its address takes its oldest unprotected place.
  size_t max_handshakes_per_host = 16;
  // An IPv6 host (a /64) is one of the many a site holds: its /56 and its /48 have shares too.
  size_t max_handshakes_per_56 = 32;
  size_t max_handshakes_per_48 = 64;
  // Relayed senders cost nothing to make up, so relays may take only part of the places, and
  // one relay connection only part of that, however many places are free; the rest stay for
  // direct handshakes. Within a relay connection's part a sender's share (per host, above)
  // bites once that part is full.
  size_t max_relayed_handshakes = 1024;
  size_t max_handshakes_per_relay = 512;
  // Accepted connections, paid or not, per peer key and per group of addresses (a relayed
  // sender's id is its key), far above what a device opens, so that one key or one address with
  // a valid pass cannot hold the table. At a cap, a newcomer takes the place of a connection of
  // that key or group; one whose peer paid and that has a stream in use is never taken.
  size_t max_connections_per_key = 64;
  size_t max_connections_per_host = 256;
  size_t max_connections_per_56 = 512;
  size_t max_connections_per_48 = 1024;
  size_t max_relayed_connections = 3072;
  size_t max_connections_per_relay = 2048;
  // A passless connection (accepted, and its peer has not paid yet: Connection::mark_paid) has
  // shown no more than a key, which costs nothing to make: these caps hold them apart. A host's
  // stands above what the application allows one peer key, so that its own limit is the one a
  // single device meets. At a cap, the oldest passless connection of the group makes room, one
  // whose pass may be on its way last; while nothing needs its place, a passless connection
  // keeps it.
  size_t max_passless_per_host = 64;
  size_t max_passless_per_56 = 128;
  size_t max_passless_per_48 = 256;
  size_t max_passless_relayed = 2048;
  size_t max_passless_per_relay = 1024;
  // A device shows its pass on the first stream it opens, within a round trip or so. For this
  // long after a passless connection's admission while it has opened no stream, and after its
  // peer opened its first one while a stream is in use, its pass may be on its way: it makes
  // room only after the passless connections whose pass is not. Past that its streams hold it no
  // longer, however many more it opens.
  std::chrono::milliseconds first_stream_grace{2'000};
  // The protections below last a number of the peer's own round trips, not a fixed time: a
  // fixed one is either shorter than a far device needs (a mobile or satellite link, a relay)
  // or longer than a neighbour next door needs to keep every place protected. A handshake's
  // round trip is its Retry's, from the Retry to the first packet that brought its token back
  // (one that came without a Retry: QUIC's first guess, 333 ms, for such places are taken only
  // while few are held); an accepted connection's is what its handshake measured. Each is
  // counted as at least round_trip_floor, for a peer next door still takes a moment to answer,
  // and at most round_trip_cap: a peer can seem as far as it likes by answering late, and would
  // otherwise hold its place as long.
  std::chrono::milliseconds round_trip_floor{50};
  std::chrono::milliseconds round_trip_cap{1'000};
  // A device opens its first stream as its handshake ends, and it comes a round trip after the
  // admission: a passless connection that has opened none this many of its round trips after
  // its admission makes room before one whose first stream may carry its pass, so that a
  // neighbour who dials again at once, faster than passes come, churns its own streamless
  // places rather than a far device's whose first stream is still on its way.
  double first_stream_due = 2;
  // A handshake whose peer answered (sent the first bytes of its next flight) keeps its place for
  // this many of its round trips from then, and no longer however it goes on: a device's flight
  // comes whole with its answer, or after one loss within three round trips, and ends its
  // handshake, where a peer that sends it a byte at a time would otherwise hold the place until
  // the handshake time-out, and one that answers with a byte and dials again as the hold ends
  // keeps its place for as long as the hold is worth.
  double handshake_answer_hold = 3;
  // A handshake whose peer has yet to answer keeps its place for this many of its round trips
  // from its taking: a device answers a round trip after our first flight (through a relay
  // too), where a neighbour that re-dials at once would otherwise fill its host with answered
  // places and leave the device's unanswered one the only place that may go. A neighbour next
  // door gets the floor's worth, so first packets never followed up leave its host places that
  // may go unless they come faster than the table's size in that time.
  double handshake_answer_due = 2;
  std::chrono::milliseconds handshake_timeout{10'000};
  // With keep-alives every keep_alive, only an unreachable peer lets the idle time-out pass.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds close_drain{3'000};  // how long Endpoint::close waits for peers
  size_t max_streams = 256;                      // concurrent bidirectional streams a peer may open
  size_t stream_window = 2 << 20;  // receive credit per stream: the most it moves per round trip
  size_t connection_window = 16 << 20;  // receive credit per connection, at most
  // Unread data waits within the credit the peer was given, so credit bounds what a peer can make
  // us hold. An accepted connection starts with first_connection_window, enough for the passes
  // of its first streams; once its peer paid (Connection::mark_paid) it gets the rest of
  // connection_window from the endpoint's paid credit, as the rule below lets its key, and waits
  // for what another connection gives back when it ends. A dialled connection has it all at once.
  size_t first_connection_window = 64 << 10;
  // What all paid connections together hold beyond their first windows. A connection keeps its
  // credit while it lives, read or not: a bound per key alone let a few pass holders, each
  // leaving unread streams on its connections, make the endpoint hold a key's bound apiece.
  size_t paid_window = 64 << 20;
  // What one key's paid connections hold, at most: two connections' windows, so that a device
  // whose old connection lingers while its new one runs has a whole window on both.
  size_t paid_window_per_key = 32 << 20;
  // The paid credit's last part goes only to keys that hold less than paid_window_newcomer, up
  // to that: the keys that came first keep theirs for as long as their connections live, and
  // without it a few of them would leave the next device nothing beyond its first window. So
  // keys that leave their credit unread take the paid credit down to this, and then each of
  // reserve / newcomer more takes a newcomer's share, which is what the devices that come then
  // find (a window that still moves a few megabytes a round trip).
  size_t paid_window_reserve = 32 << 20;
  size_t paid_window_newcomer = 2 << 20;
  size_t stream_send_buffer = 256 << 10;  // unsent bytes a write may queue before it waits
  size_t datagram_send_queue = 256;       // datagrams queued to send (oldest dropped)
  // Datagrams received but not yet read, once the application reads them
  // (Connection::read_datagram); before that, none is kept.
  size_t datagram_recv_queue = 1024;
  size_t max_datagram_frame = 65535;  // largest datagram frame this side takes
};

// How the endpoint keeps its relay connections; tests shorten the times and name their own CA.
struct RelayOptions {
  std::chrono::milliseconds backoff_initial{1'000};  // doubled after each failure
  std::chrono::milliseconds backoff_max{30'000};
  std::chrono::milliseconds connect_timeout{10'000};  // TCP, TLS, upgrade and identity proof
  std::chrono::milliseconds ping_interval{5'000};     // three without an answer end the connection
  std::chrono::milliseconds discovery_retry{1'000};   // between the three discovery requests
  // A relayed connection probes the peer's direct addresses every probe_interval for
  // probe_duration (again after a network change, a fall-back or new addresses of the peer); a
  // direct path with nothing authenticated for direct_timeout while packets wait for an answer
  // gives way to the relay. A probe_duration of 0 keeps relayed connections on their relay.
  std::chrono::milliseconds probe_interval{200};
  std::chrono::milliseconds probe_duration{5'000};
  std::chrono::milliseconds direct_timeout{2'500};
  // An accepted relayed connection sends neither candidates nor probes until the application
  // calls Connection::mark_paid: until then its peer has shown no more than a key, and its list
  // of candidates would aim our probes wherever it likes.
  bool direct_needs_allow = false;
  // Bytes that may wait to go out on one relay connection; packets beyond are dropped. Senders
  // hold back from a quarter of it until it drained to a sixteenth.
  size_t queue_limit = 1 << 20;
  // Extra trusted authorities besides the system's store; none: ZODAZADOR_RELAY_CA in a process
  // that is not elevated, else the system's store alone.
  std::optional<std::filesystem::path> ca_file;
};

struct EndpointConfig {
  Seed secret_key;                  // the Ed25519 identity; zeroed when released
  std::vector<std::string> alpns;   // offered and accepted, in order of preference
  std::vector<RelayServer> relays;  // empty: no relay at all
  RelayOptions relay;
  std::shared_ptr<Resolver> resolver;  // null: the system's
  // Local sockets to bind; empty: 0.0.0.0 and [::] on one ephemeral port each.
  std::vector<asio::ip::udp::endpoint> bind;
  EndpointLimits limits;
  // Dial without showing our key; only for testing that servers refuse such clients.
  bool anonymous_client_for_testing = false;
  // Dial offering X.509 certificate types only, as a stack without raw public keys does; only
  // for testing how servers refuse such clients.
  bool x509_client_for_testing = false;
  // A token to put in the first Initial of each dial; only for testing how servers take tokens.
  std::vector<uint8_t> initial_token_for_testing;
  // Dial sending the last flight of each handshake one byte every this long (0: at once), as a
  // peer that crawls through its handshake does; only for testing how servers hold such places.
  std::chrono::milliseconds drip_last_flight_for_testing{0};
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Binds the sockets and starts serving on `ex`.
  static asio::awaitable<Result<std::shared_ptr<Endpoint>>> bind(asio::any_io_executor ex,
                                                                 EndpointConfig config);

  virtual EndpointId id() const = 0;
  // The next incoming connection with its handshake completed; null once the endpoint is closed
  // (or when the wait is cancelled).
  virtual asio::awaitable<std::shared_ptr<Connection>> accept() = 0;
  // Dials `addr`, which must prove to hold `expected`; offers `alpns` in order of preference.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      asio::ip::udp::endpoint addr, EndpointId expected, std::vector<std::string> alpns) = 0;
  // Dials `expected` through `relay_url`, one of this endpoint's relays, by its id alone.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> connect_relay(
      std::string relay_url, EndpointId expected, std::vector<std::string> alpns) {
    (void)expected;
    (void)alpns;
    co_return fail(relay_url + " is not a relay of this endpoint");
  }
  // Closes every connection (application code 0), lets them drain and stops the endpoint.
  virtual asio::awaitable<void> close() = 0;
  virtual std::vector<OwnAddress> own_addresses() const = 0;
  // The network changed: re-check interfaces, paths and relays. Ignored once closed.
  virtual asio::awaitable<void> network_change() = 0;
  // One entry per configured relay: the home relay (the connected one with the lowest latency,
  // kept while it stays connected) first, then the others in the configured order.
  virtual std::vector<RelayState> relay_status() const = 0;
  // Our public addresses and ports as the relays' discovery ports saw them, each once.
  virtual std::vector<asio::ip::udp::endpoint> public_addresses() const { return {}; }
  // The local socket addresses actually bound (ports filled in).
  virtual std::vector<asio::ip::udp::endpoint> local_endpoints() const = 0;
};

}  // namespace zodazador::p2p

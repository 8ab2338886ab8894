#pragma once
// Which local user opened an accepted loopback TCP connection.
//
// The page server of the tray serves only its own user. The kernel's socket table names the user
// that owns each TCP socket; the peer's socket is the row whose local end is the peer's address
// and whose remote end is ours. A dual-stack client's socket shows in the IPv6 table with
// IPv4-mapped addresses, so that table is searched second.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "platform/src/tcp_table.hpp"

namespace zodazador::platform {

// The verdict. `Unsupported` means the platform cannot tell; Linux never answers it, since the
// caller serves such connections.
struct ConnectionOwner {
  enum class Kind { SameUser, OtherUser, Unknown, Unsupported };
  Kind kind = Kind::Unknown;
  std::string reason;  // set for Unknown only

  static ConnectionOwner same_user() { return {Kind::SameUser, {}}; }
  static ConnectionOwner other_user() { return {Kind::OtherUser, {}}; }
  static ConnectionOwner unknown(std::string why) { return {Kind::Unknown, std::move(why)}; }

  // "SameUser", "OtherUser", "Unsupported", or "Unknown(reason)".
  std::string debug_text() const;
  friend bool operator==(const ConnectionOwner&, const ConnectionOwner&) = default;
};

// One TCP socket of the kernel's table, reduced to what the search needs.
struct OwnerRow {
  asio::ip::address_v4 local_address;
  uint16_t local_port = 0;
  asio::ip::address_v4 remote_address;
  uint16_t remote_port = 0;
  uint32_t uid = 0;
  // 0 when no open socket stands behind the row (a closing or half-open connection); its uid
  // then says nothing about a process.
  uint64_t inode = 0;
  friend bool operator==(const OwnerRow&, const OwnerRow&) = default;
};

// The rows of an IPv4 table text (/proc/net/tcp format). Lines that do not read as a row
// (the heading, a cut line) are skipped.
std::vector<OwnerRow> tcp_owner_rows(std::string_view table_text);

// The rows of an IPv6 table text whose local and remote addresses are both IPv4-mapped
// (::ffff:a.b.c.d), as IPv4 rows; every other row is skipped.
std::vector<OwnerRow> tcp6_owner_rows(std::string_view table_text);

// The first row whose local end and remote end equal the given ones.
std::optional<OwnerRow> tcp_connection_owner_row(std::span<const OwnerRow> rows,
                                                 const asio::ip::address_v4& local_address,
                                                 uint16_t local_port,
                                                 const asio::ip::address_v4& remote_address,
                                                 uint16_t remote_port);

// Where the socket tables and our own user come from; tests give fixed texts.
struct TcpTableSource {
  std::function<Result<std::optional<std::string>>(TcpFamily)> read_table;
  uint32_t own_uid = 0;

  static TcpTableSource system();
};

// `local` is the accepted connection's own address (the listener's end), `peer` the other end.
ConnectionOwner loopback_connection_owner(const asio::ip::tcp::endpoint& local,
                                          const asio::ip::tcp::endpoint& peer);
ConnectionOwner loopback_connection_owner(const asio::ip::tcp::endpoint& local,
                                          const asio::ip::tcp::endpoint& peer,
                                          const TcpTableSource& tables);

}  // namespace zodazador::platform

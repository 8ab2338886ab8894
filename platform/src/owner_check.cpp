/*
 * Parses the kernel's TCP socket table texts into OwnerRows and finds the peer's own socket to
 * tell which user opened a loopback connection. loopback_connection_owner reads the IPv4 table and
 * then, only if no row matched, the IPv6 table, both through a TcpTableSource. It parses each text
 * with tcp_owner_rows or tcp6_owner_rows and searches the rows with tcp_connection_owner_row.
 * Parsing runs through for_each_row, which splits lines into whitespace fields and skips any line
 * that does not read completely. The row's uid is then compared with the source's own_uid, and a
 * read failure, a missing row or a zero inode yields Unknown with its reason.
 */
#include "platform/src/owner_check.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace zodazador::platform {

namespace {

// One hexadecimal field of exactly `digits` digits.
template <class Int>
bool read_hex(std::string_view text, size_t digits, Int& out) {
  // The exact width makes a cut field fail instead of yielding a smaller value: an address word
  // must have 8 digits and a port 4.
  if (text.size() != digits) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // ec catches a non-hex start and overflow of Int; the end check rejects trailing characters, so
  // "1F9x" fails rather than reading as 0x1F9.
  return ec == std::errc{} && end == text.data() + text.size();
}

template <class Int>
bool read_decimal(std::string_view text, Int& out) {
  if (text.empty()) return false;
  // Plain decimal with no sign; a uid above 4294967295 overflows uint32_t, and the row is then
  // skipped.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc{} && end == text.data() + text.size();
}

// The kernel prints an address as 32-bit words in the machine's own byte order, so the bytes of
// each word as it sits in memory are the address bytes.
template <size_t N>
bool read_address(std::string_view hex, std::array<uint8_t, N>& bytes) {
  static_assert(N % 4 == 0);
  if (hex.size() != N * 2) return false;
  for (size_t word = 0; word < N / 4; ++word) {
    uint32_t value = 0;
    if (!read_hex(hex.substr(word * 8, 8), 8, value)) return false;
    // Example on a little-endian machine: the word printed 0100007F reads as 0x0100007F, its
    // memory bytes are 7F 00 00 01, and that gives 127.0.0.1.
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  return true;
}

// "ADDRESS:PORT" of one end.
template <size_t N>
bool read_end(std::string_view text, std::array<uint8_t, N>& address, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // The address is plain hex and holds no colon, so the first colon is the split; the port "1F90",
  // for example, reads as 8080.
  return read_address(text.substr(0, colon), address) && read_hex(text.substr(colon + 1), 4, port);
}

// Splits on runs of spaces and tabs and drops empty pieces, so the table's indentation and column
// padding leave no empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Calls `row(local, local_port, remote, remote_port, uid, inode)` for every line that reads as a
// row of an N-byte-address table: "sl: local remote st queues timer retransmits uid timeout inode".
template <size_t N, class RowFn>
void for_each_row(std::string_view text, RowFn&& row) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a trailing newline is still parsed; after it the text is empty and the
    // loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    auto fields = fields_of(line);
    // Field 0 is a slot number such as "0:"; the heading's "sl" has no colon and fails here. Ten
    // fields are needed because the uid is field 7 and the inode field 9.
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':') continue;
    std::array<uint8_t, N> local{}, remote{};
    uint16_t local_port = 0, remote_port = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
    // A line that fails any parse is skipped; the scan goes on with the next line.
    if (!read_end(fields[1], local, local_port) || !read_end(fields[2], remote, remote_port) ||
        !read_decimal(fields[7], uid) || !read_decimal(fields[9], inode)) {
      continue;
    }
    row(local, local_port, remote, remote_port, uid, inode);
  }
}

std::optional<asio::ip::address_v4> unmapped(const std::array<uint8_t, 16>& bytes) {
  // The ::ffff:0:0/96 prefix of IPv4-mapped addresses; the IPv4 address is the last four bytes.
  static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), prefix.data(), prefix.size()) != 0) return std::nullopt;
  return asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

}  // namespace

std::string ConnectionOwner::debug_text() const {
  switch (kind) {
    case Kind::SameUser:
      return "SameUser";
    case Kind::OtherUser:
      return "OtherUser";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::Unknown:
      break;
  }
  // Unknown leaves the switch to append its reason; a value outside the enumeration lands here
  // too.
  return "Unknown(" + reason + ")";
}

std::vector<OwnerRow> tcp_owner_rows(std::string_view table_text) {
  std::vector<OwnerRow> rows;
  for_each_row<4>(table_text, [&](const std::array<uint8_t, 4>& local, uint16_t local_port,
                                  const std::array<uint8_t, 4>& remote, uint16_t remote_port,
                                  uint32_t uid, uint64_t inode) {
    // read_address already put the bytes in address order, so the arrays build the addresses
    // directly.
    rows.push_back({asio::ip::address_v4(local), local_port, asio::ip::address_v4(remote),
                    remote_port, uid, inode});
  });
  return rows;
}

std::vector<OwnerRow> tcp6_owner_rows(std::string_view table_text) {
  std::vector<OwnerRow> rows;
  for_each_row<16>(table_text, [&](const std::array<uint8_t, 16>& local, uint16_t local_port,
                                   const std::array<uint8_t, 16>& remote, uint16_t remote_port,
                                   uint32_t uid, uint64_t inode) {
    auto local4 = unmapped(local);
    auto remote4 = unmapped(remote);
    // A row is dropped when either end is a native IPv6 address, since the search compares only
    // IPv4 ends.
    if (!local4 || !remote4) return;
    rows.push_back({*local4, local_port, *remote4, remote_port, uid, inode});
  });
  return rows;
}

std::optional<OwnerRow> tcp_connection_owner_row(std::span<const OwnerRow> rows,
                                                 const asio::ip::address_v4& local_address,
                                                 uint16_t local_port,
                                                 const asio::ip::address_v4& remote_address,
                                                 uint16_t remote_port) {
  // A linear scan where the first match wins: when two rows share the same four ends, the earlier
  // row is returned even if its inode is 0.
  for (const OwnerRow& row : rows) {
    if (row.local_address == local_address && row.local_port == local_port &&
        row.remote_address == remote_address && row.remote_port == remote_port) {
      return row;
    }
  }
  return std::nullopt;
}

// The real source reads the kernel tables through read_tcp_table and compares rows against this
// process's effective uid.
TcpTableSource TcpTableSource::system() { return {read_tcp_table, effective_user_id()}; }

ConnectionOwner loopback_connection_owner(const asio::ip::tcp::endpoint& local,
                                          const asio::ip::tcp::endpoint& peer) {
  return loopback_connection_owner(local, peer, TcpTableSource::system());
}

ConnectionOwner loopback_connection_owner(const asio::ip::tcp::endpoint& local,
                                          const asio::ip::tcp::endpoint& peer,
                                          const TcpTableSource& tables) {
  // An IPv6 end on either side is answered without reading any table.
  if (!local.address().is_v4() || !peer.address().is_v4()) {
    return ConnectionOwner::unknown("only IPv4 loopback is served");
  }
  // The peer's own socket: its local end is the peer, its remote end is us.
  const auto peer_address = peer.address().to_v4();
  const auto our_address = local.address().to_v4();

  std::optional<OwnerRow> found;
  // IPv4 comes first, and the IPv6 table is read only when the IPv4 rows held no match. A read
  // error in either table ends the search as Unknown.
  for (auto family : {TcpFamily::V4, TcpFamily::V6}) {
    auto text = tables.read_table(family);
    if (!text) return ConnectionOwner::unknown(text.error().to_string());
    if (!*text) continue;  // the system has no table of this family
    auto rows = family == TcpFamily::V4 ? tcp_owner_rows(**text) : tcp6_owner_rows(**text);
    found = tcp_connection_owner_row(rows, peer_address, peer.port(), our_address, local.port());
    if (found) break;
  }
  if (!found) return ConnectionOwner::unknown("the connection is in neither TCP table");
  if (found->inode == 0) return ConnectionOwner::unknown("the connection has no owning process");
  // Uid equality alone decides: a socket of root is OtherUser unless this process's uid is root
  // too.
  return found->uid == tables.own_uid ? ConnectionOwner::same_user()
                                      : ConnectionOwner::other_user();
}

}  // namespace zodazador::platform

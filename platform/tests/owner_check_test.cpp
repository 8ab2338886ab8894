/*
 * Tests how the user behind a loopback TCP connection is found from the kernel's socket tables.
 * Fixed table text is parsed into rows by tcp_owner_rows and tcp6_owner_rows, a row is looked up
 * by both of its ends with tcp_connection_owner_row, and loopback_connection_owner turns the
 * lookup into a verdict. The tables come from a TcpTableSource that pairs a reader with the user
 * id counted as this process's. The last two tests make real connections and read the system's own
 * tables.
 */
#include "platform/src/owner_check.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <bit>

#include "testing/support/child.hpp"

namespace zodazador::platform {
namespace {

using asio::ip::make_address;
using asio::ip::make_address_v4;
using Family = TcpFamily;

// Kernel tables as a little-endian machine prints them. The listener is 127.0.0.1:8080 (1F90);
// clients connect from ports 40000 (9C40) upwards.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "11111 1 0000000000000000 100 0 0 10 0\n"
    // our accepted socket of the same-user client and that client's socket
    "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "22222 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "33333 1 0000000000000000 20 4 30 10 -1\n"
    // our accepted socket (ours, uid 1000) of a client of user 1001
    "   3: 0100007F:1F90 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "44444 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "55555 1 0000000000000000 20 4 30 10 -1\n"
    // a client socket in TIME_WAIT: no socket behind it, uid and inode 0
    "   5: 0100007F:9C42 0100007F:1F90 06 00000000:00000000 03:00000B2B 00000000     0        0 "
    "0 3 0000000000000000\n"
    // a cut line and a line of garbage
    "   6: 0100007F:9C45 0100007F\n"
    "   7: zzzzzzzz:9C46 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "1 1 0\n";

// Each IPv6 address is four 32-bit words printed in the same order: the mapped
// 0000000000000000FFFF00000100007F gives eight zero bytes, then 00 00 FF FF, then 7F 00 00 01,
// that is ::ffff:127.0.0.1.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // a dual-stack client of user 1000: ::ffff:127.0.0.1 port 40003
    "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 66666 1 0000000000000000 20 4 30 10 "
    "-1\n"
    // a native IPv6 client (::1 port 40004): never an IPv4 row
    "   1: 00000000000000000000000001000000:9C44 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 77777 1 0000000000000000 20 4 30 10 "
    "-1\n";

// The fixtures are written as a little-endian kernel prints them, so each parsing test is skipped
// on other machines.
bool little_endian() { return std::endian::native == std::endian::little; }

// The source gives kTcp for IPv4 and v6 for IPv6, and counts user 1000 as this process's; passing
// nullopt makes a system with no IPv6 table.
TcpTableSource fixture_source(std::optional<std::string> v6 = std::string(kTcp6)) {
  return {[v6](Family f) -> Result<std::optional<std::string>> {
            if (f == Family::V4) return std::optional<std::string>(std::string(kTcp));
            return v6;
          },
          1000};
}

TEST(OwnerRows, ReadsTheIpv4TableAndSkipsWhatIsNotARow) {
  if (!little_endian()) GTEST_SKIP() << "fixtures are in little-endian word order";
  auto rows = tcp_owner_rows(kTcp);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[2], (OwnerRow{make_address_v4("127.0.0.1"), 40000, make_address_v4("127.0.0.1"),
                               8080, 1000, 33333}));
  EXPECT_EQ(rows[0].remote_address, make_address_v4("0.0.0.0"));
  EXPECT_EQ(rows[5].inode, 0u);
  // Bytes that differ show the word order is read right.
  auto one = tcp_owner_rows(
      "0: 1401A8C0:0D3D 0A00000A:01BB 01 00000000:00000000 00:00000000 00000000 7 0 9 1\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (OwnerRow{make_address_v4("192.168.1.20"), 3389, make_address_v4("10.0.0.10"),
                              443, 7, 9}));
}

TEST(OwnerRows, Ipv6TableGivesOnlyMappedRows) {
  if (!little_endian()) GTEST_SKIP() << "fixtures are in little-endian word order";
  // The native ::1 row is dropped, and the mapped dual-stack row comes back with IPv4 addresses.
  auto rows = tcp6_owner_rows(kTcp6);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (OwnerRow{make_address_v4("127.0.0.1"), 40003, make_address_v4("127.0.0.1"),
                               8080, 1000, 66666}));
  // Only one end mapped: skipped.
  EXPECT_TRUE(tcp6_owner_rows("0: 0000000000000000FFFF00000100007F:9C43 "
                              "00000000000000000000000001000000:1F90 01 0:0 0:0 0 1000 0 5 1\n")
                  .empty());
}

TEST(OwnerRows, SearchMatchesBothEndsExactly) {
  if (!little_endian()) GTEST_SKIP() << "fixtures are in little-endian word order";
  auto rows = tcp_owner_rows(kTcp);
  auto lo = make_address_v4("127.0.0.1");
  // Port 40001 is 9C41: row 4, whose local end is the client's, owned by user 1001.
  auto found = tcp_connection_owner_row(rows, lo, 40001, lo, 8080);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, 1001u);
  // The same ends swapped name our own accepted socket, not the client's.
  EXPECT_EQ(tcp_connection_owner_row(rows, lo, 8080, lo, 40001)->uid, 1000u);
  // A port or address that differs on either end finds nothing.
  EXPECT_FALSE(tcp_connection_owner_row(rows, lo, 40001, lo, 8081));
  EXPECT_FALSE(tcp_connection_owner_row(rows, make_address_v4("127.0.0.2"), 40001, lo, 8080));
}

TEST(LoopbackConnectionOwner, Verdicts) {
  if (!little_endian()) GTEST_SKIP() << "fixtures are in little-endian word order";
  using Endpoint = asio::ip::tcp::endpoint;
  const Endpoint listener(make_address("127.0.0.1"), 8080);
  auto peer = [](uint16_t port) { return Endpoint(make_address("127.0.0.1"), port); };
  struct Case {
    const char* name;
    Endpoint local;
    Endpoint peer;
    TcpTableSource source;
    ConnectionOwner want;
  };
  // Each verdict comes from the client's own row, found with the peer as its local end: for 40001
  // that is row 4 of user 1001, though our accepted row 3 belongs to user 1000. A missing IPv6
  // table reads like a connection that is not found, and a mapped ::ffff peer counts as IPv6 and
  // is refused even though a mapped row for it exists.
  const Case cases[] = {
      {"same user, IPv4 row", listener, peer(40000), fixture_source(),
       ConnectionOwner::same_user()},
      {"other user", listener, peer(40001), fixture_source(), ConnectionOwner::other_user()},
      {"dual-stack client, mapped row", listener, peer(40003), fixture_source(),
       ConnectionOwner::same_user()},
      {"not found", listener, peer(40009), fixture_source(),
       ConnectionOwner::unknown("the connection is in neither TCP table")},
      {"no IPv6 table on this system", listener, peer(40003), fixture_source(std::nullopt),
       ConnectionOwner::unknown("the connection is in neither TCP table")},
      {"closing socket, no owner", listener, peer(40002), fixture_source(),
       ConnectionOwner::unknown("the connection has no owning process")},
      {"IPv6 peer", listener, Endpoint(make_address("::1"), 40004), fixture_source(),
       ConnectionOwner::unknown("only IPv4 loopback is served")},
      {"IPv6 listener", Endpoint(make_address("::1"), 8080), peer(40000), fixture_source(),
       ConnectionOwner::unknown("only IPv4 loopback is served")},
      {"mapped peer address is not IPv4", listener,
       Endpoint(make_address("::ffff:127.0.0.1"), 40003), fixture_source(),
       ConnectionOwner::unknown("only IPv4 loopback is served")},
  };
  for (const Case& c : cases) {
    auto got = loopback_connection_owner(c.local, c.peer, c.source);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.debug_text();
  }
}

TEST(LoopbackConnectionOwner, UnreadableTableIsUnknownWithItsError) {
  // The error of a source that fails to read is passed unchanged into the Unknown verdict.
  TcpTableSource broken{[](Family) -> Result<std::optional<std::string>> {
                          return fail("read /proc/net/tcp: Permission denied");
                        },
                        1000};
  auto got = loopback_connection_owner({make_address("127.0.0.1"), 8080},
                                       {make_address("127.0.0.1"), 40000}, broken);
  EXPECT_EQ(got, ConnectionOwner::unknown("read /proc/net/tcp: Permission denied"));
  // debug_text gives the verdict's kind with its reason in parentheses.
  EXPECT_EQ(got.debug_text(), "Unknown(read /proc/net/tcp: Permission denied)");
}

// A real connection of this process over loopback: the system's tables must name us, and Linux
// never answers Unsupported.
TEST(LoopbackConnectionOwner, RealLoopbackConnectionIsSameUser) {
  asio::io_context io;
  // Port 0 lets the system pick a free port.
  asio::ip::tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();

  // With no source given, the call reads this machine's tables.
  auto got = loopback_connection_owner(accepted.local_endpoint(), accepted.remote_endpoint());
  EXPECT_EQ(got, ConnectionOwner::same_user()) << got.debug_text();
}

// A client socket made by another user (a child process that dropped to "nobody") must not pass
// as ours. Needs root to switch users.
TEST(LoopbackConnectionOwner, RealConnectionOfAnotherUserIsOtherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  // ready tells the parent that the child has connected; hold keeps the child, and so its socket,
  // alive until the parent closes its write end.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  test::Forked child([&] {
    // Only plain system calls: drop to nobody, connect, report, wait to be released.
    ::close(ready[0]);
    ::close(hold[1]);
    // The exit codes 2, 3 and 4 tell which step failed: dropping to the other user, connecting or
    // reporting.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 3;
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) return 4;
    // read returns 0 only once the parent has closed hold[1], so the child's socket stays open
    // until then.
    while (::read(hold[0], &byte, 1) > 0) {
    }
    return 0;
  });
  ASSERT_TRUE(child.started());
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  // If the child exits before writing, read sees EOF and connected stays false, so accept is never
  // called and cannot block.
  const bool connected = ::read(ready[0], &byte, 1) == 1;
  std::optional<ConnectionOwner> got;
  if (connected) {
    asio::ip::tcp::socket accepted = acceptor.accept();
    got = loopback_connection_owner(accepted.local_endpoint(), accepted.remote_endpoint());
  }
  ::close(hold[1]);
  ::close(ready[0]);
  int status = child.wait();
  // The child's exit status names the step that failed.
  ASSERT_TRUE(connected) << "the child failed with " << WEXITSTATUS(status);
  EXPECT_EQ(*got, ConnectionOwner::other_user()) << got->debug_text();
}

}  // namespace
}  // namespace zodazador::platform

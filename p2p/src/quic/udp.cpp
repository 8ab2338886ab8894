/*
 * Wraps a non-blocking UDP socket with Linux batched receive (recvmmsg, with UDP GRO when the
 * kernel accepts it) and segmented send (sendmsg with UDP_SEGMENT), falling back to sendmmsg with
 * one datagram per packet. open() binds and tunes the socket and allocates the receive buffer and
 * the per-message header slots. receive() reuses those on every call and splits each coalesced
 * message into datagrams whose spans point into rx_ until the next receive(). send() uses GSO
 * while gso_ holds and turns it off for good once the kernel reports that it cannot segment.
 */
#include "p2p/src/quic/udp.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Used when the system headers do not define these Linux option numbers.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zodazador::p2p::quic {

struct UdpSocket::Slots {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> addrs{};
  // Aligned as cmsghdr so that CMSG_FIRSTHDR can read a header at its start, with room for one
  // int, the GRO segment size.
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kBatch> control{};
};

namespace {

asio::ip::udp::endpoint from_sockaddr(const sockaddr_storage& ss) {
  asio::ip::udp::endpoint ep;
  // Only the family's own sockaddr size is copied so that the endpoint reports the right length;
  // any family other than AF_INET6 is read as IPv4.
  size_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

void set_buffer(int fd, int opt, int force_opt, int bytes) {
  // The forcing variant passes the system ceiling when we may; otherwise take what is allowed.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::open(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& bind) {
  asio::ip::udp::socket s(ex);
  std::error_code ec;
  s.open(bind.protocol(), ec);
  // With v6_only set, an IPv6 socket takes no IPv4 traffic, so each address family needs its own
  // socket.
  if (!ec && bind.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(bind, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return fail(fmt::format("bind udp {}: {}", bind.address().to_string(), ec.message()));
  int fd = s.native_handle();
  // 8 << 20 is 8 MiB in each direction.
  set_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, 8 << 20);
  set_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, 8 << 20);
  // Path MTU discovery probes must not be fragmented on the way.
  if (bind.address().is_v6()) {
    int v = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = IP_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  }
  std::unique_ptr<UdpSocket> u(new UdpSocket(std::move(s)));
  u->local_ = u->socket_.local_endpoint(ec);
  if (ec) return fail(fmt::format("read the bound udp address: {}", ec.message()));
  // Coalesced receive: a batch of equal datagrams from one sender arrives as one message.
  int one = 1;
  // gro_ records whether the option took; without it, receive() passes no control buffer and each
  // message is one datagram.
  u->gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // One 64 KiB slot per message: 8 * 65536 bytes in all.
  u->rx_.resize(kBatch * kMessage);
  u->got_.reserve(kBatch * 64);
  u->slots_ = std::make_shared<Slots>();
  return u;
}

std::span<const Datagram> UdpSocket::receive() {
  got_.clear();
  auto& sl = *slots_;
  for (size_t i = 0; i < kBatch; ++i) {
    sl.iov[i] = {rx_.data() + i * kMessage, kMessage};
    auto& h = sl.msgs[i].msg_hdr;
    // Headers are rebuilt on every call because recvmmsg overwrites msg_namelen, msg_controllen
    // and msg_flags.
    h = {};
    h.msg_name = &sl.addrs[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &sl.iov[i];
    h.msg_iovlen = 1;
    if (gro_) {
      h.msg_control = sl.control[i].bytes;
      h.msg_controllen = sizeof sl.control[i].bytes;
    }
  }
  int n;
  do {
    // With MSG_DONTWAIT it returns at once; when nothing waits, n is -1, the loop below runs zero
    // times and the span comes back empty.
    n = recvmmsg(socket_.native_handle(), sl.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    const auto& h = sl.msgs[i].msg_hdr;
    // A message cut short by its buffer is skipped whole rather than split into wrong datagrams.
    if (h.msg_flags & MSG_TRUNC) continue;
    size_t len = sl.msgs[i].msg_len;
    // With no GRO control message, the whole message counts as a single datagram.
    size_t segment = len;
    for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) segment = static_cast<size_t>(seg);
      }
    }
    auto from = from_sockaddr(sl.addrs[i]);
    const uint8_t* base = rx_.data() + i * kMessage;
    // For example, len 3000 with segment 1200 yields datagrams of 1200, 1200 and 600 bytes.
    for (size_t off = 0; off < len; off += segment)
      got_.push_back({{base + off, std::min(segment, len - off)}, from});
  }
  return got_;
}

UdpSocket::Sent UdpSocket::send(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packets,
                                size_t segment) {
  // packets.size() <= segment means at most one packet, which needs no segmentation.
  if (packets.size() <= segment || !gso_) return send_each(to, packets, segment);
  iovec iov{const_cast<uint8_t*>(packets.data()), packets.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  h.msg_namelen = static_cast<socklen_t>(to.size());
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&h);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // UDP_SEGMENT takes the segment size as a 16-bit value.
  uint16_t seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  ssize_t rv;
  do {
    rv = sendmsg(socket_.native_handle(), &h, 0);
  } while (rv < 0 && errno == EINTR);
  if (rv >= 0) return Sent::Done;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::WouldBlock;
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
    gso_ = false;  // the kernel or the device cannot segment: one datagram per packet from now on
    return send_each(to, packets, segment);
  }
  // Any other error drops every packet of this call.
  return Sent::Dropped;
}

UdpSocket::Sent UdpSocket::send_each(const asio::ip::udp::endpoint& to,
                                     std::span<const uint8_t> packets, size_t segment) {
  std::array<mmsghdr, kMaxSegments> msgs{};
  std::array<iovec, kMaxSegments> iov{};
  size_t count = 0;
  // The count stops at kMaxSegments, matching send()'s limit on packets per call.
  for (size_t off = 0; off < packets.size() && count < kMaxSegments; off += segment, ++count) {
    size_t len = std::min(segment, packets.size() - off);
    iov[count] = {const_cast<uint8_t*>(packets.data() + off), len};
    auto& h = msgs[count].msg_hdr;
    h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov[count];
    h.msg_iovlen = 1;
  }
  size_t done = 0;
  // sendmmsg may send fewer messages than asked, so each pass resumes at the first unsent header.
  while (done < count) {
    int n = sendmmsg(socket_.native_handle(), msgs.data() + done,
                     static_cast<unsigned>(count - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Packets already out stay out; QUIC recovers the rest as losses.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done == 0 ? Sent::WouldBlock : Sent::Done;
      return Sent::Dropped;
    }
    done += static_cast<size_t>(n);
  }
  return Sent::Done;
}

}  // namespace zodazador::p2p::quic

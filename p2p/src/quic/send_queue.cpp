/*
 * Sends packets on the endpoint's UDP sockets, with one backlog per socket so that later sends
 * queue behind earlier ones a full socket refused. send() goes to the socket directly only while
 * its backlog is empty; on WouldBlock it copies the bytes into the backlog and wait_writable()
 * arms a single write-readiness wait. That wait's handler drains the backlog in order and then
 * flushes the connections registered through wait_for_room(). open() sizes the per-socket vectors
 * from sockets_, so it must run after the sockets exist.
 */
#include "p2p/src/quic/send_queue.hpp"

#include <asio/bind_executor.hpp>

namespace zodazador::p2p::quic {

void SendQueue::open(std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  backlog_.resize(sockets_.size());
  waiting_.resize(sockets_.size(), false);
}

bool SendQueue::send(size_t index, const asio::ip::udp::endpoint& to,
                     std::span<const uint8_t> packets, size_t segment) {
  // A non-empty backlog already has a wait pending, and sending now would overtake the queued
  // packets, so these are copied in behind them.
  if (!backlog_[index].empty()) {
    backlog_[index].push_back({{packets.begin(), packets.end()}, to, segment});
    return false;
  }
  auto r = sockets_[index]->send(to, packets, segment);
  if (r != UdpSocket::Sent::WouldBlock) return true;
  backlog_[index].push_back({{packets.begin(), packets.end()}, to, segment});
  wait_writable(index);
  return false;
}

void SendQueue::send_now(size_t index, const asio::ip::udp::endpoint& to,
                         std::span<const uint8_t> packet) {
  (void)sockets_[index]->send(to, packet, packet.size());
}

std::optional<size_t> SendQueue::socket_for(const asio::ip::udp::endpoint& to) const {
  for (size_t i = 0; i < sockets_.size(); ++i)
    if (sockets_[i]->local().address().is_v6() == to.address().is_v6()) return i;
  return std::nullopt;
}

void SendQueue::wait_writable(size_t index) {
  if (waiting_[index]) return;
  waiting_[index] = true;
  sockets_[index]->socket().async_wait(
      asio::ip::udp::socket::wait_write,
      asio::bind_executor(strand_, [this, keep = owner_.lock(), index](std::error_code ec) {
        waiting_[index] = false;
        if (ec || stopped_) return;
        auto& q = backlog_[index];
        while (!q.empty()) {
          auto& b = q.front();
          auto r = sockets_[index]->send(b.to, b.data, b.segment);
          if (r == UdpSocket::Sent::WouldBlock) {
            wait_writable(index);
            return;
          }
          q.erase(q.begin());
        }
        flush_waiting();
      }));
}

void SendQueue::wait_for_room(const std::shared_ptr<ConnCore>& c) {
  // insert().second is false when the connection already waits, so it is listed only once.
  if (!waiting_set_.insert(c.get()).second) return;
  waiting_conns_.push_back(c);
}

void SendQueue::flush_waiting() {
  // The list is moved out and each connection leaves the set before flush_ runs, so a flush that
  // calls wait_for_room again lands in a fresh list.
  auto waiting = std::move(waiting_conns_);
  waiting_conns_.clear();
  for (auto& c : waiting) {
    waiting_set_.erase(c.get());
    flush_(c);
  }
}

}  // namespace zodazador::p2p::quic

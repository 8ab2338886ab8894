#pragma once
// A connection's UDP sessions as its datagram loop sees them: flow id to the sending end of the
// session's bounded queue. The loop never waits for a session: what does not fit is dropped.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::udp {

// Items one session's queue holds before the datagram loop drops what comes next.
inline constexpr size_t kDatagramQueueItems = 1024;

struct DatagramItem {
  std::vector<uint8_t> payload;
  uint16_t sequence = 0;
  uint8_t lane = 0;
  uint8_t part = 0;
};

namespace detail {
struct DatagramQueueState {
  explicit DatagramQueueState(size_t capacity) : capacity(capacity) {}
  Mutex mutex;
  std::deque<DatagramItem> items ZZ_GUARDED_BY(mutex);
  const size_t capacity;
  bool receiver_gone ZZ_GUARDED_BY(mutex) = false;
  bool sender_gone ZZ_GUARDED_BY(mutex) = false;
  async::Notifier changed;
};
}  // namespace detail

// The sending end; letting go of it closes the queue once its items are taken.
class DatagramSender {
 public:
  explicit DatagramSender(std::shared_ptr<detail::DatagramQueueState> state);
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;
  ~DatagramSender();
  // Queues without waiting; false (the item dropped) when the queue is full or its receiving end
  // is gone. Safe from any thread.
  bool try_send(DatagramItem item);

 private:
  std::shared_ptr<detail::DatagramQueueState> state_;
};

// The receiving end, owned by the session's incoming pump.
class DatagramReceiver {
 public:
  explicit DatagramReceiver(std::shared_ptr<detail::DatagramQueueState> state);
  DatagramReceiver(DatagramReceiver&&) = default;
  DatagramReceiver& operator=(DatagramReceiver&&) = default;
  ~DatagramReceiver();
  // The oldest item; nothing once the sending end is gone and every item was taken, or when the
  // wait is cancelled.
  asio::awaitable<std::optional<DatagramItem>> receive();

 private:
  std::shared_ptr<detail::DatagramQueueState> state_;
};

struct DatagramQueue {
  std::shared_ptr<DatagramSender> sender;
  DatagramReceiver receiver;
};
DatagramQueue make_datagram_queue(size_t capacity = kDatagramQueueItems);

class FlowTable {
 public:
  void insert(uint64_t flow_id, std::shared_ptr<DatagramSender> sender);
  // A handle on the flow's sending end, taken under the lock; null for an unknown flow.
  std::shared_ptr<DatagramSender> find(uint64_t flow_id) const;
  // False when the flow was not there.
  bool remove(uint64_t flow_id);

  // Set (by atomic swap) when the connection's datagram loop has been started.
  std::atomic<bool> loop_started{false};

 private:
  mutable Mutex mutex_;
  std::map<uint64_t, std::shared_ptr<DatagramSender>> flows_ ZZ_GUARDED_BY(mutex_);
};

// Takes the flow out of the table, dropping the table's sending end; an unknown id changes
// nothing.
void remove_flow(FlowTable& table, uint64_t flow_id);

}  // namespace zodazador::udp

/*
 * Pairs a bounded queue of datagram items with a table from flow id to the queue's sending end.
 * Both ends share one state: a mutex-guarded deque, two closed flags, and a notifier whose
 * generation lets receive() sleep without missing a push. try_send never waits. The receiver
 * drains what is left after the sender goes and then gets nothing. FlowTable hands out shared
 * handles, so a sender the dispatcher found stays usable even if its flow is removed meanwhile.
 */
#include "tunnel/src/udp/flow_table.hpp"

namespace zodazador::udp {

DatagramSender::DatagramSender(std::shared_ptr<detail::DatagramQueueState> state)
    : state_(std::move(state)) {}

// The sender has no copy or move, so state_ is never null here. Notifying after unlocking wakes a
// waiting receive(), which returns nothing once the queue is empty.
DatagramSender::~DatagramSender() {
  {
    MutexLock lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
}

bool DatagramSender::try_send(DatagramItem item) {
  {
    MutexLock lock(state_->mutex);
    if (state_->receiver_gone || state_->items.size() >= state_->capacity) return false;
    state_->items.push_back(std::move(item));
  }
  state_->changed.notify_all();
  return true;
}

DatagramReceiver::DatagramReceiver(std::shared_ptr<detail::DatagramQueueState> state)
    : state_(std::move(state)) {}

DatagramReceiver::~DatagramReceiver() {
  if (!state_) return;  // moved from
  MutexLock lock(state_->mutex);
  state_->receiver_gone = true;
  state_->items.clear();
}

asio::awaitable<std::optional<DatagramItem>> DatagramReceiver::receive() {
  for (;;) {
    // The generation is read before the queue, so an item sent in between still wakes us.
    const uint64_t seen = state_->changed.generation();
    {
      MutexLock lock(state_->mutex);
      if (!state_->items.empty()) {
        DatagramItem item = std::move(state_->items.front());
        state_->items.pop_front();
        co_return item;
      }
      if (state_->sender_gone) co_return std::nullopt;
    }
    if (co_await state_->changed.changed(seen)) co_return std::nullopt;
  }
}

DatagramQueue make_datagram_queue(size_t capacity) {
  auto state = std::make_shared<detail::DatagramQueueState>(capacity);
  return {std::make_shared<DatagramSender>(state), DatagramReceiver(state)};
}

void FlowTable::insert(uint64_t flow_id, std::shared_ptr<DatagramSender> sender) {
  MutexLock lock(mutex_);
  flows_.insert_or_assign(flow_id, std::move(sender));
}

std::shared_ptr<DatagramSender> FlowTable::find(uint64_t flow_id) const {
  MutexLock lock(mutex_);
  auto it = flows_.find(flow_id);
  return it == flows_.end() ? nullptr : it->second;
}

bool FlowTable::remove(uint64_t flow_id) {
  // Declared before the lock so that it is destroyed after the lock is released. The sender's
  // destructor takes the queue's mutex and wakes the receiver, and this keeps that outside the
  // table's lock.
  std::shared_ptr<DatagramSender> dropped;  // let go after the lock
  MutexLock lock(mutex_);
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return false;
  dropped = std::move(it->second);
  flows_.erase(it);
  return true;
}

void remove_flow(FlowTable& table, uint64_t flow_id) { table.remove(flow_id); }

}  // namespace zodazador::udp

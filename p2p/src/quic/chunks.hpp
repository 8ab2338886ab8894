#pragma once
// Bytes in order, kept in chunks: appending never moves bytes already held, so the sending side
// can hand their addresses to the QUIC stack until they are acknowledged. A queue's first chunk
// is a small one until it needs a second: a stream whose peer sent a few bytes (the start of a
// pass, a request) then holds those bytes and not a whole chunk, which would make what a peer can
// make us hold, stream by stream, many times the receive credit it was given.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/src/mutex.hpp"

namespace zodazador::p2p::quic {

class ChunkQueue {
 public:
  static constexpr size_t kChunk = 32 << 10;
  static constexpr size_t kSmallChunk = 2 << 10;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of the chunks it holds now, its spare included.
  size_t allocated() const {
    if (chunks_.empty()) return spare_ ? kChunk : 0;
    return front_cap_ + (chunks_.size() - 1) * kChunk + (spare_ ? kChunk : 0);
  }

  void append(std::span<const uint8_t> data) {
    while (!data.empty()) {
      if (chunks_.empty() || tail_ == cap_of(chunks_.size() - 1)) {
        // Small only while the queue has never needed more than one chunk.
        const bool small = chunks_.empty() && !bulk_;
        if (!chunks_.empty()) bulk_ = true;
        if (chunks_.empty()) front_cap_ = small ? kSmallChunk : kChunk;
        chunks_.push_back(small ? std::unique_ptr<uint8_t[]>(new uint8_t[kSmallChunk])
                                : take_chunk());
        tail_ = 0;
      }
      size_t n = std::min(cap_of(chunks_.size() - 1) - tail_, data.size());
      std::memcpy(chunks_.back().get() + tail_, data.data(), n);
      tail_ += n;
      size_ += n;
      data = data.subspan(n);
    }
  }

  // Copies up to out.size() bytes from the front and drops them.
  size_t read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && size_ > 0) {
      size_t n = std::min({out.size() - done, front_len(), size_});
      std::memcpy(out.data() + done, chunks_.front().get() + head_, n);
      done += n;
      drop(n);
    }
    return done;
  }

  void drop(size_t n) {
    n = std::min(n, size_);
    while (n > 0) {
      size_t k = std::min(n, front_len());
      head_ += k;
      size_ -= k;
      n -= k;
      if (head_ == front_cap_ || size_ == 0) {
        if (front_cap_ == kChunk) give_chunk(std::move(chunks_.front()));
        chunks_.pop_front();
        head_ = 0;
        front_cap_ = kChunk;  // every chunk after the first is a whole one
        if (chunks_.empty()) tail_ = 0;
      }
    }
  }

  void clear() { drop(size_); }

  // Calls f(pointer, length) for consecutive pieces from byte `from` on, until f returns false.
  template <class F>
  void pieces(size_t from, F&& f) const {
    if (from >= size_) return;
    size_t skip = from + head_;
    size_t idx = 0;
    if (skip >= front_cap_) {
      idx = 1 + (skip - front_cap_) / kChunk;
      skip = (skip - front_cap_) % kChunk;
    }
    size_t off = skip;
    size_t left = size_ - from;
    for (; idx < chunks_.size() && left > 0; ++idx, off = 0) {
      size_t n = std::min(cap_of(idx) - off, left);
      if (!f(chunks_[idx].get() + off, n)) return;
      left -= n;
    }
  }

 private:
  size_t cap_of(size_t idx) const { return idx == 0 ? front_cap_ : kChunk; }
  size_t front_len() const { return chunks_.size() == 1 ? tail_ - head_ : front_cap_ - head_; }
  // Chunks come back to a process-wide pool: giving them to malloc and taking fresh ones at
  // stream speed costs page faults and heap trimming on every few packets.
  struct Pool {
    static constexpr size_t kKeep = 256;  // 8 MiB at most stays unused
    Mutex mu;
    std::vector<std::unique_ptr<uint8_t[]>> free ZZ_GUARDED_BY(mu);
  };
  static Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: queues may still give chunks back at exit
    return *p;
  }
  std::unique_ptr<uint8_t[]> take_chunk() {
    if (spare_) return std::move(spare_);
    {
      auto& p = pool();
      MutexLock lock(p.mu);
      if (!p.free.empty()) {
        auto c = std::move(p.free.back());
        p.free.pop_back();
        return c;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]);
  }
  void give_chunk(std::unique_ptr<uint8_t[]> c) {
    if (!spare_) {
      spare_ = std::move(c);
      return;
    }
    auto& p = pool();
    MutexLock lock(p.mu);
    if (p.free.size() < Pool::kKeep) p.free.push_back(std::move(c));
  }

  std::deque<std::unique_ptr<uint8_t[]>> chunks_;
  std::unique_ptr<uint8_t[]> spare_;
  size_t front_cap_ = kChunk;  // the first chunk's size
  bool bulk_ = false;          // it has needed a second chunk: whole ones from then on
  size_t head_ = 0;            // offset of the first byte in the first chunk
  size_t tail_ = 0;            // bytes used in the last chunk
  size_t size_ = 0;
};

}  // namespace zodazador::p2p::quic

#include "testing/dns/fake_dns_server.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zodazador::test {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
// A UDP reply longer than this gets the TC bit and no answers, which makes the client ask again
// over TCP.
constexpr size_t kUdpLimit = 512;  // without EDNS, which the server does not speak

uint16_t read16(const std::vector<uint8_t>& b, size_t at) {
  // Reads big-endian; the caller must already have checked that at + 1 is inside b.
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// Strips one trailing dot and lowers ASCII letters only, so "Example.COM." becomes "example.com".
std::string normal_name(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

// One answer record whose owner is the question's name (a pointer to offset 12).
void put_answer(std::vector<uint8_t>& b, uint16_t type, const uint8_t* data, size_t size) {
  // 0xC00C is a compression pointer to offset 12, where respond places the copied question name
  // right after the 12-byte header; the TTL is a fixed 60 seconds.
  put16(b, 0xC00C);
  put16(b, type);
  put16(b, 1);  // IN
  put32(b, 60);
  put16(b, static_cast<uint16_t>(size));
  b.insert(b.end(), data, data + size);
}

}  // namespace

// The sockets and io are touched only on the server thread after construction; table, both modes
// and questions are shared with the test thread and guarded by mutex.
struct FakeDnsServer::State {
  asio::io_context io;
  asio::ip::udp::socket udp{io};
  asio::ip::tcp::acceptor tcp{io};
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, Records> table;
  Mode udp_mode = Mode::Answer;
  Mode tcp_mode = Mode::Answer;
  std::vector<Question> questions;
};

namespace {

asio::awaitable<void> serve_udp(FakeDnsServer* server, FakeDnsServer::State* s) {
  std::array<uint8_t, 4096> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    size_t n = co_await s->udp.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    // An empty reply means silent mode or an unreadable query, so nothing is sent back.
    auto reply = server->respond(std::vector<uint8_t>(buf.begin(), buf.begin() + n), false);
    if (!reply.empty()) {
      co_await s->udp.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
    }
  }
}

asio::awaitable<void> serve_connection(FakeDnsServer* server, asio::ip::tcp::socket socket) {
  for (;;) {
    std::array<uint8_t, 2> len;
    co_await asio::async_read(socket, asio::buffer(len), asio::use_awaitable);
    // DNS over TCP prefixes each message with a two-byte big-endian length; a read error, such as
    // the peer closing, throws and ends this detached coroutine.
    std::vector<uint8_t> query(static_cast<size_t>(len[0] << 8 | len[1]));
    co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
    auto reply = server->respond(query, true);
    // Silent mode sends nothing but keeps the connection open for the next query.
    if (reply.empty()) continue;
    std::vector<uint8_t> framed;
    put16(framed, static_cast<uint16_t>(reply.size()));
    framed.insert(framed.end(), reply.begin(), reply.end());
    co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
  }
}

asio::awaitable<void> serve_tcp(FakeDnsServer* server, FakeDnsServer::State* s) {
  for (;;) {
    auto socket = co_await s->tcp.async_accept(asio::use_awaitable);
    asio::co_spawn(s->io, serve_connection(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeDnsServer::FakeDnsServer() : state_(std::make_shared<State>()) {
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // UDP takes an ephemeral port and TCP the same number; another program may hold that one.
  for (int attempt = 0;; ++attempt) {
    // A failed TCP bind drops this UDP socket and retries with a fresh ephemeral port, up to 21
    // tries in all.
    asio::ip::udp::socket udp(state_->io, asio::ip::udp::endpoint(loopback, 0));
    uint16_t port = udp.local_endpoint().port();
    asio::ip::tcp::acceptor tcp(state_->io);
    asio::error_code ec;
    tcp.open(asio::ip::tcp::v4());
    tcp.set_option(asio::socket_base::reuse_address(true));
    tcp.bind(asio::ip::tcp::endpoint(loopback, port), ec);
    if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      state_->udp = std::move(udp);
      state_->tcp = std::move(tcp);
      state_->port = port;
      break;
    }
    if (attempt == 20) throw std::runtime_error("fake dns server: no free port for UDP and TCP");
  }
  asio::co_spawn(state_->io, serve_udp(this, state_.get()), asio::detached);
  asio::co_spawn(state_->io, serve_tcp(this, state_.get()), asio::detached);
  // The raw State pointer stays valid because the destructor joins this thread before state_ is
  // released.
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeDnsServer::~FakeDnsServer() {
  // Stopping io makes run return, so the join below cannot block for ever.
  state_->io.stop();
  state_->thread.join();
}

asio::ip::address FakeDnsServer::address() const { return asio::ip::make_address("127.0.0.1"); }
uint16_t FakeDnsServer::port() const { return state_->port; }

void FakeDnsServer::set(const std::string& name, Records records) {
  std::lock_guard lock(state_->mutex);
  state_->table[normal_name(name)] = std::move(records);
}

void FakeDnsServer::set_udp_mode(Mode mode) {
  std::lock_guard lock(state_->mutex);
  state_->udp_mode = mode;
}

void FakeDnsServer::set_tcp_mode(Mode mode) {
  std::lock_guard lock(state_->mutex);
  state_->tcp_mode = mode;
}

std::vector<FakeDnsServer::Question> FakeDnsServer::questions() const {
  std::lock_guard lock(state_->mutex);
  return state_->questions;
}

size_t FakeDnsServer::udp_questions() const {
  size_t n = 0;
  for (const auto& q : questions()) n += q.tcp ? 0 : 1;
  return n;
}

size_t FakeDnsServer::tcp_questions() const {
  size_t n = 0;
  for (const auto& q : questions()) n += q.tcp ? 1 : 0;
  return n;
}

std::vector<uint8_t> FakeDnsServer::respond(const std::vector<uint8_t>& query, bool tcp) {
  // Anything shorter than the 12-byte header, or with a question count other than one, gets no
  // reply.
  if (query.size() < 12 || read16(query, 4) != 1) return {};
  // The question: labels up to the root, then type and class.
  size_t at = 12;
  std::string name;
  for (;;) {
    if (at >= query.size()) return {};
    size_t len = query[at++];
    if (len == 0) break;
    // The 63 limit also rejects compression pointers (0xC0 and up) inside the question.
    if (len > 63 || at + len > query.size()) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&query[at]), len);
    at += len;
  }
  if (at + 4 > query.size()) return {};
  const uint16_t type = read16(query, at);
  // The class after the type is skipped without being checked.
  const size_t question_end = at + 4;
  name = normal_name(std::move(name));

  Mode mode;
  std::optional<Records> records;
  {
    std::lock_guard lock(state_->mutex);
    // Every readable question is logged, even in Silent and Fail modes.
    state_->questions.push_back({name, type, tcp});
    mode = tcp ? state_->tcp_mode : state_->udp_mode;
    auto it = state_->table.find(name);
    if (it != state_->table.end()) records = it->second;
  }
  if (mode == Mode::Silent) return {};

  uint16_t rcode = 0;
  // Fail wins over a missing name; a known name with no records of the asked type gets rcode 0 and
  // zero answers.
  if (mode == Mode::Fail) {
    rcode = 2;  // SERVFAIL
  } else if (!records) {
    rcode = 3;  // NXDOMAIN
  }
  std::vector<uint8_t> answers;
  uint16_t count = 0;
  if (rcode == 0) {
    if (type == kTypeA) {
      for (const auto& a : records->a) {
        auto b = a.to_bytes();
        put_answer(answers, kTypeA, b.data(), b.size());
        ++count;
      }
    } else if (type == kTypeAaaa) {
      for (const auto& a : records->aaaa) {
        auto b = a.to_bytes();
        put_answer(answers, kTypeAaaa, b.data(), b.size());
        ++count;
      }
    } else if (type == kTypeTxt) {
      for (const auto& record : records->txt) {
        std::vector<uint8_t> data;
        for (const auto& s : record) {
          data.push_back(static_cast<uint8_t>(s.size()));
          data.insert(data.end(), s.begin(), s.end());
        }
        put_answer(answers, kTypeTxt, data.data(), data.size());
        ++count;
      }
    }
  }

  const uint16_t flags = read16(query, 2);
  // Sets QR, AA and RA, copies the opcode and RD bits from the query, and puts rcode in the low
  // bits.
  uint16_t out_flags =
      static_cast<uint16_t>(0x8000 | (flags & 0x7800) | 0x0400 | (flags & 0x0100) | 0x0080 | rcode);
  std::vector<uint8_t> reply(query.begin(), query.begin() + 2);
  // For example, a question ending at byte 29 with 30 A records of 16 bytes each totals 509 and
  // fits; 31 records make 525, which truncates.
  const bool truncate = !tcp && 12 + (question_end - 12) + answers.size() > kUdpLimit;
  if (truncate) {
    out_flags |= 0x0200;
    count = 0;
    answers.clear();
  }
  put16(reply, out_flags);
  put16(reply, 1);
  put16(reply, count);
  put16(reply, 0);
  put16(reply, 0);
  // The question is copied byte for byte, keeping the asker's letter case, and this is where the
  // 0xC00C pointer lands.
  reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<long>(question_end));
  reply.insert(reply.end(), answers.begin(), answers.end());
  return reply;
}

}  // namespace zodazador::test

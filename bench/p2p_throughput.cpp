// One stream moving 1 GiB through the QUIC endpoint layer over loopback, against a plain TCP
// loopback copy of the same size in the same run; then the median handshake time.
//
//   p2p_throughput [mebibytes=1024] [handshakes=200]

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "p2p/src/endpoint.hpp"

using namespace zodazador;
using Clock = std::chrono::steady_clock;

namespace {

// Both the TCP writer's chunk and the TCP reader's buffer are this size; a 1 GiB copy is 16384
// chunks of 64 KiB.
constexpr size_t kChunk = 64 << 10;
// Every bind and every connect in this file offers this one ALPN, so both ends of each connection
// agree on it.
const std::vector<std::string> kAlpn = {"zodazador/2"};
// The reading side runs alongside the writer and hands its byte count back through this.
using Count = asio::experimental::concurrent_channel<void(std::error_code, uint64_t)>;

using bench::cpu_seconds;
using Figure = bench::CopyFigure;

asio::awaitable<std::shared_ptr<p2p::Endpoint>> bind_local() {
  p2p::EndpointConfig cfg;
  auto seed = crypto::generate_seed();
  if (!seed) std::abort();
  cfg.secret_key = std::move(*seed);
  cfg.alpns = kAlpn;
  cfg.bind = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto ep = co_await p2p::Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().to_string().c_str());
    std::exit(1);
  }
  co_return *ep;
}

// Runs until the read fails, which is normally the end of stream after the writer's shutdown_send.
// The count is added before the error check, so bytes that arrive with the final read still count.
// The total goes back through the channel.
asio::awaitable<void> tcp_reader(asio::ip::tcp::socket& in, Count& done) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t got = 0;
  while (true) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_await done.async_send(std::error_code{}, got, asio::use_awaitable);
}

// The client connects and the server accepts before any stream opens. The copy's figures come from
// bench::copy_one_stream.
asio::awaitable<void> quic_copy(uint64_t total, Figure& fig) {
  auto server = co_await bind_local();
  auto client = co_await bind_local();
  auto conn = co_await client->connect(server->local_endpoints().at(0), server->id(), kAlpn);
  if (!conn) std::abort();
  auto in = co_await server->accept();
  // As a device with a pass: the whole receive window, which a passless peer does not get.
  if (in) in->mark_paid();
  auto s = co_await (*conn)->open_bi();
  if (!s) std::abort();
  fig = co_await bench::copy_one_stream(in, *s, total);
  // The stream halves and both connections are released before the endpoints close.
  s.value().send.reset();
  s.value().recv.reset();
  conn->reset();
  in.reset();
  co_await client->close();
  co_await server->close();
}

// The clock and the CPU reading start only once the socket pair is connected, so the TCP handshake
// is not part of the figure, just as the QUIC handshake is not part of quic_copy's.
asio::awaitable<void> tcp_copy(uint64_t total, Figure& fig) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket out(ex);
  co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto in = co_await acc.async_accept(asio::use_awaitable);
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  auto start = Clock::now();
  double cpu0 = cpu_seconds();
  // A buffer of 1 lets the reader hand over its count without waiting for the receive.
  Count done(ex, 1);
  asio::co_spawn(ex, tcp_reader(in, done), asio::detached);
  for (uint64_t sent = 0; sent < total; sent += kChunk)
    co_await asio::async_write(out, asio::buffer(chunk), asio::use_awaitable);
  // Half-closing the send side gives the reader its end of stream; without it the reader would
  // never finish and the receive below would wait forever.
  out.shutdown(asio::ip::tcp::socket::shutdown_send);
  fig.bytes = co_await done.async_receive(asio::use_awaitable);
  fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fig.cpu = cpu_seconds() - cpu0;
}

// Each time runs from the client's connect until the server's accept returns, so it covers both
// sides of the handshake. Each connection is closed with code 0 straight after, and the accepted
// handle is dropped when its iteration ends.
asio::awaitable<void> handshakes(int count, std::vector<double>& ms) {
  auto server = co_await bind_local();
  auto client = co_await bind_local();
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto conn = co_await client->connect(server->local_endpoints().at(0), server->id(), kAlpn);
    if (!conn) std::abort();
    auto in = co_await server->accept();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (*conn)->close(0, "");
  }
  co_await client->close();
  co_await server->close();
}

// Each phase gets a fresh io_context; a failed body exits with status 1.
void run(asio::awaitable<void> body, int threads) {
  asio::io_context io;
  if (bench::run_body(io, std::move(body), threads)) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is in mebibytes: "512" becomes 512 << 20 = 536870912 bytes.
  uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  int count = argc > 2 ? std::atoi(argv[2]) : 200;
  const int threads = 2;

  Figure quic, tcp;
  std::fprintf(stderr, "p2p stream...\n");
  run(quic_copy(total, quic), threads);
  std::fprintf(stderr, "plain tcp...\n");
  run(tcp_copy(total, tcp), threads);
  std::fprintf(stderr, "handshakes...\n");
  std::vector<double> ms;
  run(handshakes(count, ms), threads);
  // Sorted so that ms[size / 2] below is the median; with 200 handshakes that is the 101st
  // fastest.
  std::sort(ms.begin(), ms.end());

  // CPU time is the whole process's: both ends of each copy run here.
  std::printf("bytes                     %llu per copy, %d threads\n",
              static_cast<unsigned long long>(total), threads);
  std::printf("p2p stream                %8.1f MB/s  %6.2f CPU s/GiB  (%llu bytes in %.2f s)\n",
              quic.mb_per_s(), quic.cpu_per_gib(), static_cast<unsigned long long>(quic.bytes),
              quic.seconds);
  std::printf("plain tcp                 %8.1f MB/s  %6.2f CPU s/GiB\n", tcp.mb_per_s(),
              tcp.cpu_per_gib());
  std::printf("ratio p2p / tcp           %8.3f  (target at least 0.2)\n",
              quic.mb_per_s() / tcp.mb_per_s());
  std::printf("median handshake          %8.3f ms over %d connections\n",
              ms.empty() ? 0.0 : ms[ms.size() / 2], count);
  // The exit status is 0 only when both copies report exactly the requested byte count.
  return quic.bytes == total && tcp.bytes == total ? 0 : 1;
}

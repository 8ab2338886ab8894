#include "testing/relay/raw_client.hpp"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/src/crypto.hpp"

namespace zodazador::test {

namespace relay = p2p::relay;

RawRelayClient::RawRelayClient(asio::io_context& io, std::string ca_pem)
    : ctx_(asio::ssl::context::tls_client), stream_(io, ctx_) {
  // Only the given authority is trusted, and verify_peer makes the handshake fail on a certificate
  // it did not sign.
  ctx_.add_certificate_authority(asio::buffer(ca_pem));
  stream_.set_verify_mode(asio::ssl::verify_peer);
}

asio::awaitable<Result<std::string>> RawRelayClient::open(uint16_t port, std::string head) {
  asio::error_code ec;
  co_await stream_.lowest_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("connect: " + ec.message());
  co_await stream_.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("TLS: " + ec.message());
  last_head_ = head.empty() ? relay::upgrade_request("127.0.0.1:" + std::to_string(port)) : head;
  co_await asio::async_write(stream_, asio::buffer(last_head_),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("write: " + ec.message());
  std::string buf;
  char chunk[1024];
  // Reads until the blank line that ends the answer head; the head may arrive split across reads,
  // or with frames after it in the same read.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    size_t n = co_await stream_.async_read_some(asio::buffer(chunk),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("read the answer: " + ec.message());
    buf.append(chunk, n);
  }
  // end is the offset just past the blank line. Bytes beyond it, such as a challenge frame that
  // arrived together with the head, go to reader_ so that read() returns them first.
  size_t end = buf.find("\r\n\r\n") + 4;
  reader_.feed({reinterpret_cast<const uint8_t*>(buf.data()) + end, buf.size() - end});
  co_return buf.substr(0, end);
}

asio::awaitable<Result<void>> RawRelayClient::write(std::span<const uint8_t> bytes) {
  asio::error_code ec;
  co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("write: " + ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RawRelayClient::send(relay::FrameType type,
                                                   std::span<const uint8_t> a,
                                                   std::span<const uint8_t> b) {
  std::vector<uint8_t> f;
  relay::append_frame(f, type, a, b);
  co_return co_await write(f);
}

// Each pass first asks reader_ for a frame. An error, meaning malformed input, ends at once, a
// frame is returned, and an empty result means one more socket read is needed.
asio::awaitable<Result<relay::Frame>> RawRelayClient::read() {
  uint8_t chunk[4096];
  while (true) {
    auto f = reader_.next();
    if (!f) co_return fail(std::move(f.error()));
    if (*f) co_return std::move(**f);
    asio::error_code ec;
    size_t n = co_await stream_.async_read_some(asio::buffer(chunk),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("end of stream: " + ec.message());
    reader_.feed(std::span<const uint8_t>(chunk, n));
  }
}

// The challenge must be the first frame. The signature always comes from key over
// proof_message(challenge, host), but a different id can be shown, so a proof whose id and
// signature do not match can be sent.
asio::awaitable<Result<relay::Frame>> RawRelayClient::prove(const Seed& key, std::string host,
                                                            const p2p::EndpointId* id) {
  auto challenge = co_await read();
  if (!challenge) co_return fail(std::move(challenge.error()));
  if (challenge->type != relay::FrameType::Challenge) co_return fail("no challenge first");
  auto pub = crypto::public_key(key);
  if (!pub) co_return fail(std::move(pub.error()));
  auto sig = crypto::sign(key, relay::proof_message(challenge->payload, host));
  if (!sig) co_return fail(std::move(sig.error()));
  // shown may refer to *pub, which lives until the coroutine ends, so the reference stays valid
  // across the suspended send.
  const p2p::EndpointId& shown = id ? *id : *pub;
  auto sent = co_await send(relay::FrameType::Proof, shown, *sig);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await read();
}

}  // namespace zodazador::test

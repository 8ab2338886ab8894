#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p {

// Stand-in until the QUIC endpoint lands: binding fails plainly rather than pretending.
asio::awaitable<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(asio::any_io_executor,
                                                                  EndpointConfig) {
  co_return fail("the QUIC endpoint is not built yet");
}

}  // namespace zodazador::p2p

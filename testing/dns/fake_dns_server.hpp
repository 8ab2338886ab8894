#pragma once
// A DNS server on 127.0.0.1 that stands for the public name servers in tests: it answers A, AAAA
// and TXT questions from a table, over UDP and TCP on one port, and can be told to stay silent
// or to fail (SERVFAIL) on either transport. It counts what it was asked, so a test can prove
// that a lookup went to it and nowhere else.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zodazador::test {

class FakeDnsServer {
 public:
  enum class Mode { Answer, Silent, Fail };

  struct Records {
    std::vector<asio::ip::address_v4> a;
    std::vector<asio::ip::address_v6> aaaa;
    std::vector<std::vector<std::string>> txt;  // each record's character strings
  };

  // One question as it arrived.
  struct Question {
    std::string name;  // lower case, without a final dot
    uint16_t type = 0;
    bool tcp = false;
  };

  // Starts listening on 127.0.0.1 (UDP and TCP, the same port) on a thread of its own.
  FakeDnsServer();
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  asio::ip::address address() const;
  uint16_t port() const;

  // A name in the table gets its records (none of the asked type: an empty answer); any other
  // name gets "no such name". Names compare without case and without a final dot.
  void set(const std::string& name, Records records);
  void set_udp_mode(Mode mode);
  void set_tcp_mode(Mode mode);

  std::vector<Question> questions() const;
  size_t udp_questions() const;
  size_t tcp_questions() const;

  // The answer the server gives to `query` (a DNS message), or nothing when it stays silent or
  // cannot read the question. Public for the server's own tests.
  std::vector<uint8_t> respond(const std::vector<uint8_t>& query, bool tcp);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::test

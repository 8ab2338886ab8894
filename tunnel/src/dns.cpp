/*
 * Resolves host names to addresses and TXT texts through a list of resolver layers, each tried in
 * turn. The system layer runs the platform lookup on a blocking pool under a deadline. The public
 * layer hands queries to a c-ares client whose own thread owns every channel; that thread polls
 * the sockets and calls each query's Done, and Done feeds a queue that the awaiting coroutine
 * reads. Layered asks its layers in order and caches the first non-empty address list per name and
 * family for its ttl. A renewed Layered shares that cache and clock, and a renewed public layer
 * shares its client.
 */
#include "tunnel/src/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/deadline.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "base/src/log.hpp"
#include "base/src/log_text.hpp"
#include "base/src/mutex.hpp"
#include "platform/src/net.hpp"

namespace zodazador::dns {

namespace {

// A null sleeper means real time; any other sleeper is used as given for the deadline.
async::Sleeper& sleeper_or_real(const std::shared_ptr<async::Sleeper>& sleeper) {
  return sleeper ? *sleeper : async::real_sleeper();
}

// The addresses of one family out of a lookup's answer: the endpoint layer's typed lists.
template <class A>
asio::awaitable<Result<std::vector<A>>> narrowed(asio::awaitable<Result<Addresses>> lookup) {
  auto r = co_await std::move(lookup);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<A> out;
  for (const auto& a : *r) {
    if constexpr (std::is_same_v<A, asio::ip::address_v4>) {
      if (a.is_v4()) out.push_back(a.to_v4());
    } else {
      if (a.is_v6()) out.push_back(a.to_v6());
    }
  }
  co_return out;
}

// The reverse of narrowed: a typed list becomes the mixed Addresses that the cache stores.
template <class A>
Addresses widen(const std::vector<A>& v) {
  return Addresses(v.begin(), v.end());
}

std::string lower_first(std::string text) {
  // Only a leading ASCII capital is lowered (32 is the distance between the ASCII cases), so a
  // library message reads as a clause after a colon.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

// --- system layer ------------------------------------------------------------------------------

asio::awaitable<Result<Addresses>> os_lookup(std::shared_ptr<async::BlockingPool> pool,
                                             std::string name, Family family, OsSettings settings) {
  // An empty lookup function in the settings means the platform's own lookup.
  SystemLookup lookup = settings.lookup ? settings.lookup : SystemLookup(platform::system_lookup);
  // The job owns copies of what it uses: after a time-out it goes on without us.
  auto job = [lookup = std::move(lookup), name]() -> Result<Addresses> {
    // An exception from the lookup becomes an error, so the pool job never throws.
    try {
      return lookup(name);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  auto answer =
      co_await async::with_deadline(pool->try_run(std::move(job), "the lookup did not complete"),
                                    settings.limit, sleeper_or_real(settings.sleeper));
  // A cancellation goes back without added context, so callers can still recognise it with
  // is_cancellation.
  if (!answer && async::is_cancellation(answer.error())) co_return answer;
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("system resolver"));
  Addresses kept;
  // With V4 only v4 addresses are kept; with V6 every non-v4 address is kept. An empty list is a
  // success, and Layered then moves on to its next layer.
  for (const auto& a : *answer) {
    if (a.is_v4() == (family == Family::V4)) kept.push_back(a);
  }
  co_return kept;
}

OsResolver::OsResolver(std::shared_ptr<async::BlockingPool> pool, OsSettings settings)
    : pool_(std::move(pool)), settings_(std::move(settings)) {}

std::string OsResolver::describe() const { return "OsResolver"; }

namespace {

// The error lets layered_txt go on to the next layer.
asio::awaitable<Result<std::vector<std::string>>> no_txt() {
  co_return fail("the system resolver does not look up TXT records");
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> OsResolver::lookup_ipv4(
    std::string name) {
  // os_lookup has already filtered by family; narrowed only changes the list's type.
  return narrowed<asio::ip::address_v4>(os_lookup(pool_, std::move(name), Family::V4, settings_));
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> OsResolver::lookup_ipv6(
    std::string name) {
  return narrowed<asio::ip::address_v6>(os_lookup(pool_, std::move(name), Family::V6, settings_));
}

asio::awaitable<Result<std::vector<std::string>>> OsResolver::lookup_txt(std::string) {
  return no_txt();
}

std::shared_ptr<p2p::Resolver> OsResolver::renew() const {
  // The new resolver shares the pool and gets a copy of the settings.
  return std::make_shared<OsResolver>(pool_, settings_);
}

// --- public layer ------------------------------------------------------------------------------

std::vector<NameServer> public_name_servers() {
  const auto one = asio::ip::make_address("1.1.1.1");
  const auto nine = asio::ip::make_address("9.9.9.9");
  return {{one, 53, false}, {nine, 53, false}, {one, 53, true}, {nine, 53, true}};
}

// c-ares channels are not safe to share between threads (in 1.18), so every channel lives on
// the client's own thread: lookups are handed over through a queue and a wake-up pipe, and the
// thread polls the channels' sockets.
class DnsClient {
 public:
  // Called once, on the client's thread: the c-ares status and the raw answer.
  using Done = std::function<void(int status, std::vector<unsigned char> answer)>;

  static Result<std::shared_ptr<DnsClient>> create(std::vector<NameServer> servers,
                                                   PublicSettings settings);
  DnsClient(const DnsClient&) = delete;
  DnsClient& operator=(const DnsClient&) = delete;
  // Ends the lookups in flight (ARES_EDESTRUCTION) and joins the thread.
  ~DnsClient();

  void query(std::string name, int type, Done done);

  const std::vector<NameServer>& servers() const { return servers_; }
  const PublicSettings& settings() const { return settings_; }

 private:
  // sockets is kept current by on_socket_state and read by run to build the poll list.
  struct Channel {
    ares_channel channel = nullptr;
    std::map<ares_socket_t, short> sockets;  // poll events wanted
  };
  // Between ask and on_answer, a Query is held only as the raw callback argument. channel is
  // advanced when on_answer falls back to the next transport.
  struct Query {
    DnsClient* client;
    std::string name;
    int type;
    size_t channel;  // the one asked now
    Done done;
  };

  // Private, so every client goes through create, which starts the thread only after the channels
  // and the pipe exist.
  DnsClient(std::vector<NameServer> servers, PublicSettings settings)
      : servers_(std::move(servers)), settings_(std::move(settings)) {}

  Result<void> add_channel(const std::vector<NameServer>& servers, bool tcp);
  void ask(std::unique_ptr<Query> q);
  void run();

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, unsigned char* abuf, int alen);

  std::vector<NameServer> servers_;
  PublicSettings settings_;
  std::vector<std::unique_ptr<Channel>> channels_;  // UDP first, then TCP; only those in use

  Mutex mutex_;
  // Filled by query on any thread and emptied by run on the client's thread.
  std::deque<std::unique_ptr<Query>> incoming_ ZZ_GUARDED_BY(mutex_);
  bool stopping_ ZZ_GUARDED_BY(mutex_) = false;
  // query and the destructor write a byte to wake_write_; run polls wake_read_ so a pending query
  // or a stop ends its wait.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

namespace {

std::string ares_text(int status) { return lower_first(ares_strerror(status)); }

Result<void> make_pipe(int& read_end, int& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return fail(fmt::format("make a wake-up pipe: {}", std::strerror(errno)));
  // Non-blocking, so the drain loop in run stops when the pipe is empty and a write never blocks
  // on a full pipe, where a byte is already pending. Close-on-exec keeps child processes from
  // inheriting the ends.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_end = fds[0];
  write_end = fds[1];
  return {};
}

}  // namespace

Result<std::shared_ptr<DnsClient>> DnsClient::create(std::vector<NameServer> servers,
                                                     PublicSettings settings) {
  // An empty server list is refused before the library or a thread is started.
  if (servers.empty()) return fail("no name servers given");
  static std::once_flag library_once;
  static int library_status = ARES_SUCCESS;
  // The library is initialised once per process; its status is kept, so every later create fails
  // the same way if that first start failed.
  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) {
    return fail(fmt::format("start the dns library: {}", ares_text(library_status)));
  }

  // Built with new because the constructor is private.
  std::shared_ptr<DnsClient> client(new DnsClient(std::move(servers), std::move(settings)));
  std::vector<NameServer> udp, tcp;
  for (const auto& s : client->servers_) (s.tcp ? tcp : udp).push_back(s);
  // UDP is added before TCP, so channel 0 is UDP and on_answer falls back from UDP to TCP. With
  // servers of one kind only, there is a single channel and no fallback.
  if (!udp.empty()) ZZ_CHECK(client->add_channel(udp, false));
  if (!tcp.empty()) ZZ_CHECK(client->add_channel(tcp, true));
  // A client that stops here has no thread yet; its destructor ends the channels already made.
  ZZ_CHECK(make_pipe(client->wake_read_, client->wake_write_));
  // The thread holds a raw pointer; the destructor joins it before any member goes.
  client->thread_ = std::thread([c = client.get()] { c->run(); });
  return client;
}

Result<void> DnsClient::add_channel(const std::vector<NameServer>& servers, bool tcp) {
  auto channel = std::make_unique<Channel>();
  ares_options options{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
             ARES_OPT_SOCK_STATE_CB | ARES_OPT_NOROTATE;
  // Names are asked as given: no search domains, never the hosts file (the system layer has
  // had its turn).
  options.flags = ARES_FLAG_NOSEARCH | (tcp ? ARES_FLAG_USEVC : 0);
  // ARES_OPT_TIMEOUTMS makes this count milliseconds, with at least 1; tries below 1 become 1.
  options.timeout = static_cast<int>(std::max<int64_t>(1, settings_.attempt_timeout.count()));
  options.tries = std::max(1, settings_.tries);
  // A writable array, because the options field is a non-const char pointer.
  char lookups[] = "b";
  options.lookups = lookups;
  options.sock_state_cb = &DnsClient::on_socket_state;
  // The callback gets this Channel, whose address stays fixed inside its unique_ptr when channels_
  // grows.
  options.sock_state_cb_data = channel.get();
  int rc = ares_init_options(&channel->channel, &options, mask);
  if (rc != ARES_SUCCESS) {
    // A failed init may still have built a channel, which is freed here.
    if (channel->channel) ares_destroy(channel->channel);
    return fail(fmt::format("start the dns client: {}", ares_text(rc)));
  }

  // A linked list of local nodes, needed only until ares_set_servers_ports has read it.
  std::vector<ares_addr_port_node> nodes(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    auto& n = nodes[i];
    n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    if (servers[i].address.is_v4()) {
      n.family = AF_INET;
      auto b = servers[i].address.to_v4().to_bytes();
      std::memcpy(&n.addr.addr4, b.data(), b.size());
    } else {
      n.family = AF_INET6;
      auto b = servers[i].address.to_v6().to_bytes();
      std::memcpy(&n.addr.addr6, b.data(), b.size());
    }
    // One port for both transports; the channel's ARES_FLAG_USEVC decides which is used.
    n.udp_port = servers[i].port;
    n.tcp_port = servers[i].port;
  }
  rc = ares_set_servers_ports(channel->channel, nodes.data());
  if (rc != ARES_SUCCESS) {
    ares_destroy(channel->channel);
    return fail(fmt::format("set the name servers: {}", ares_text(rc)));
  }
  // Only a fully set-up channel is appended, so every entry of channels_ works.
  channels_.push_back(std::move(channel));
  return {};
}

DnsClient::~DnsClient() {
  {
    MutexLock lock(mutex_);
    // stopping_ is set under the lock, so query refuses new work from here on.
    stopping_ = true;
  }
  if (wake_write_ >= 0) {
    char b = 1;
    // Wakes a poll that may be waiting with no timeout.
    [[maybe_unused]] auto n = ::write(wake_write_, &b, 1);
  }
  // run destroys each channel and nulls it, so the loop below only destroys channels of a client
  // whose thread never started.
  if (thread_.joinable()) thread_.join();
  // Without a thread (a failed start), the channels are ended here.
  for (auto& c : channels_) {
    if (c->channel) ares_destroy(c->channel);
  }
  // Queries never handed to the thread end here, on the destroying thread rather than the
  // client's.
  for (auto& q : incoming_) q->done(ARES_EDESTRUCTION, {});
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

// Done runs at once on the caller's thread when the client is stopping; otherwise it runs later on
// the client's thread.
void DnsClient::query(std::string name, int type, Done done) {
  auto q = std::make_unique<Query>(Query{this, std::move(name), type, 0, std::move(done)});
  {
    MutexLock lock(mutex_);
    if (stopping_) {
      q->done(ARES_EDESTRUCTION, {});
      return;
    }
    incoming_.push_back(std::move(q));
  }
  char b = 1;
  // The write comes after the lock is released. If it fails because the pipe is full, a byte is
  // already waiting to wake the thread.
  [[maybe_unused]] auto n = ::write(wake_write_, &b, 1);
}

void DnsClient::ask(std::unique_ptr<Query> q) {
  // Runs only on the client's thread. Ownership of the query passes to c-ares as the callback
  // argument until on_answer takes it back.
  ares_channel channel = channels_[q->channel]->channel;
  Query* raw = q.release();
  ares_query(channel, raw->name.c_str(), ns_c_in, raw->type, &DnsClient::on_answer, raw);
}

void DnsClient::on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
  auto* channel = static_cast<Channel*>(data);
  // c-ares reports the events it wants for a socket. Zero means it no longer wants the socket
  // watched, so the socket leaves the poll list.
  short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  if (events == 0) {
    channel->sockets.erase(fd);
  } else {
    channel->sockets[fd] = events;
  }
}

void DnsClient::on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  std::unique_ptr<Query> q(static_cast<Query*>(arg));
  // "No such name" and "no records" are the servers' answer; anything else (no answer in time,
  // a refusal, a server failure) lets the next transport try.
  bool answered = status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA;
  bool ending = status == ARES_EDESTRUCTION || status == ARES_ECANCELLED;
  // For example, a UDP time-out with a TCP channel present moves the query from channel 0 to 1 and
  // asks again. Once the TCP attempt fails, or with a single channel, Done gets the status.
  // Destruction and cancellation are never retried.
  if (!answered && !ending && q->channel + 1 < q->client->channels_.size()) {
    ++q->channel;
    q->client->ask(std::move(q));
    return;
  }
  std::vector<unsigned char> answer;
  // Answer bytes come only with success; ENOTFOUND and ENODATA reach Done with an empty answer.
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) answer.assign(abuf, abuf + alen);
  q->done(status, std::move(answer));
}

void DnsClient::run() {
  std::vector<pollfd> fds;
  std::vector<std::pair<size_t, pollfd>> ready;
  // Each turn hands fresh queries to c-ares, polls the pipe and the channel sockets until the
  // nearest c-ares timer, then lets c-ares process what is ready.
  for (;;) {
    std::deque<std::unique_ptr<Query>> fresh;
    {
      MutexLock lock(mutex_);
      // Queries still in incoming_ after this break are answered by the destructor.
      if (stopping_) break;
      fresh.swap(incoming_);
    }
    for (auto& q : fresh) ask(std::move(q));

    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    // owner[k] is the channel index of fds[k]; slot 0 is the pipe and has no channel.
    std::vector<size_t> owner{SIZE_MAX};
    int wait_ms = -1;
    for (size_t i = 0; i < channels_.size(); ++i) {
      for (const auto& [fd, events] : channels_[i]->sockets) {
        fds.push_back({fd, events, 0});
        owner.push_back(i);
      }
      timeval tv{};
      if (ares_timeout(channels_[i]->channel, nullptr, &tv) != nullptr) {
        // Microseconds are rounded up so poll does not wake just before the timer. For example, 1
        // s and 1 µs gives 1001 ms. If no channel has a timer, wait_ms stays -1 and poll waits for
        // a socket or the pipe.
        int ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    // EINTR starts another turn; any other poll error ends the loop, and the destroy below ends
    // every lookup.
    if (n < 0 && errno != EINTR) break;

    if (n > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      // Drained until empty, or the pipe would keep waking poll.
      while (::read(wake_read_, buf, sizeof buf) > 0) {
      }
    }
    // Collected first: processing may open and close sockets and so change the maps.
    ready.clear();
    for (size_t k = 1; n > 0 && k < fds.size(); ++k) {
      if (fds[k].revents != 0) ready.emplace_back(owner[k], fds[k]);
    }
    for (const auto& [i, p] : ready) {
      // Errors and hang-ups are passed as both readable and writable, so c-ares sees them either
      // way.
      bool in = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool out = p.revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channels_[i]->channel, in ? p.fd : ARES_SOCKET_BAD,
                      out ? p.fd : ARES_SOCKET_BAD);
    }
    // Time-outs and retries.
    for (auto& c : channels_) ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Every lookup still in flight ends with ARES_EDESTRUCTION here, on this thread.
  for (auto& c : channels_) {
    // on_answer runs here with ARES_EDESTRUCTION for each lookup in flight. Nulling the channel
    // stops the destructor from destroying it again.
    ares_destroy(c->channel);
    c->channel = nullptr;
  }
}

namespace {

using Answer = Result<std::vector<unsigned char>>;

// One lookup through the client, awaited on the caller's executor. Leaving early (the deadline,
// a cancelled caller) drops the answer when it comes.
asio::awaitable<Answer> ask_client(std::shared_ptr<DnsClient> client, std::string name, int type) {
  // Done holds a sender and posts one answer from the client's thread; any status but success
  // becomes an error with the library's text.
  async::UnboundedQueue<Answer> box;
  client->query(name, type, [sender = box.sender()](int status, std::vector<unsigned char> answer) {
    if (status == ARES_SUCCESS) {
      sender.send(std::move(answer));
    } else {
      sender.send(fail(ares_text(status)));
    }
  });
  auto got = co_await box.receive();
  if (!got) co_return fail("the dns client was shut down");
  co_return std::move(*got);
}

asio::awaitable<Answer> ask_public(std::shared_ptr<DnsClient> client, std::string name, int type) {
  // One deadline covers the whole query, including the UDP tries and any TCP fallback. Any type
  // other than A and AAAA is labelled TXT, and only those three are asked.
  const auto limit = client->settings().limit;
  auto& sleeper = sleeper_or_real(client->settings().sleeper);
  const char* what = type == ns_t_a ? "A" : type == ns_t_aaaa ? "AAAA" : "TXT";
  auto r = co_await async::with_deadline(ask_client(client, std::move(name), type), limit, sleeper);
  if (!r)
    co_return std::unexpected(
        std::move(r.error()).context(fmt::format("public name servers ({} records)", what)));
  co_return r;
}

Result<Addresses> parse_addresses(const std::vector<unsigned char>& answer, Family family) {
  hostent* host = nullptr;
  int rc = family == Family::V4
               ? ares_parse_a_reply(answer.data(), static_cast<int>(answer.size()), &host, nullptr,
                                    nullptr)
               : ares_parse_aaaa_reply(answer.data(), static_cast<int>(answer.size()), &host,
                                       nullptr, nullptr);
  // ares_parse_a_reply and ares_parse_aaaa_reply turn the raw answer into a hostent, which is
  // freed only after success.
  if (rc != ARES_SUCCESS) return fail(ares_text(rc));
  Addresses out;
  // The address list ends at a null entry. Entries whose length does not fit the family are
  // skipped.
  for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
    if (family == Family::V4 && host->h_length == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), *p, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (family == Family::V6 && host->h_length == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), *p, b.size());
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  ares_free_hostent(host);
  return out;
}

Result<std::vector<std::string>> parse_txt(const std::vector<unsigned char>& answer) {
  ares_txt_ext* list = nullptr;
  int rc = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &list);
  if (rc != ARES_SUCCESS) return fail(ares_text(rc));
  std::vector<std::string> out;
  for (ares_txt_ext* p = list; p != nullptr; p = p->next) {
    // A record's character strings are joined into one text.
    if (p->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(p->txt), p->length);
  }
  ares_free_data(list);
  return out;
}

asio::awaitable<Result<Addresses>> public_addresses(std::shared_ptr<DnsClient> client,
                                                    std::string name, Family family) {
  const bool v4 = family == Family::V4;
  auto answer = co_await ask_public(client, std::move(name), v4 ? ns_t_a : ns_t_aaaa);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Parse errors get the same context as lookup errors in ask_public.
  co_return with_context(parse_addresses(*answer, family),
                         fmt::format("public name servers ({} records)", v4 ? "A" : "AAAA"));
}

asio::awaitable<Result<std::vector<std::string>>> public_txt(std::shared_ptr<DnsClient> client,
                                                             std::string name) {
  auto answer = co_await ask_public(client, std::move(name), ns_t_txt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return with_context(parse_txt(*answer), "public name servers (TXT records)");
}

}  // namespace

Result<std::shared_ptr<PublicResolver>> PublicResolver::create(std::vector<NameServer> servers,
                                                               PublicSettings settings) {
  ZZ_TRY(auto client, DnsClient::create(std::move(servers), std::move(settings)));
  // The client, its thread and its channels live as long as any resolver that holds them.
  return std::make_shared<PublicResolver>(std::move(client));
}

PublicResolver::PublicResolver(std::shared_ptr<DnsClient> client) : client_(std::move(client)) {}

const std::vector<NameServer>& PublicResolver::servers() const { return client_->servers(); }

std::string PublicResolver::describe() const { return "PublicResolver"; }

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> PublicResolver::lookup_ipv4(
    std::string name) {
  return narrowed<asio::ip::address_v4>(public_addresses(client_, std::move(name), Family::V4));
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> PublicResolver::lookup_ipv6(
    std::string name) {
  return narrowed<asio::ip::address_v6>(public_addresses(client_, std::move(name), Family::V6));
}

asio::awaitable<Result<std::vector<std::string>>> PublicResolver::lookup_txt(std::string name) {
  return public_txt(client_, std::move(name));
}

std::shared_ptr<p2p::Resolver> PublicResolver::renew() const {
  // Shares the same client, with its thread and channels.
  return std::make_shared<PublicResolver>(client_);
}

// --- the layers together -----------------------------------------------------------------------

struct Layered::Cache {
  // stored is the monotonic time the answer arrived; it is compared with ttl in cached.
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    Addresses addresses;
  };
  // Guards the entries, which every Layered sharing this cache reads and writes.
  Mutex mutex;
  std::map<std::pair<std::string, Family>, Entry> entries ZZ_GUARDED_BY(mutex);
};

// A fresh, unshared cache.
Layered::Layered(Layers layers, std::shared_ptr<Clock> clock,
                 std::chrono::steady_clock::duration ttl)
    : Layered(std::move(layers), std::make_shared<Cache>(), std::move(clock), ttl) {}

Layered::Layered(Layers layers, std::shared_ptr<Cache> cache, std::shared_ptr<Clock> clock,
                 std::chrono::steady_clock::duration ttl)
    : layers_(std::move(layers)),
      cache_(std::move(cache)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      ttl_(ttl) {}

// The system layer comes first and the public layer second, with default public settings.
Result<std::shared_ptr<Layered>> Layered::standard(std::shared_ptr<async::BlockingPool> pool,
                                                   std::vector<NameServer> servers) {
  ZZ_TRY(auto public_layer, PublicResolver::create(std::move(servers)));
  return std::make_shared<Layered>(
      Layers{std::make_shared<OsResolver>(std::move(pool)), std::move(public_layer)});
}

std::string Layered::describe() const {
  std::string names;
  for (const auto& layer : layers_) {
    if (!names.empty()) names += ", ";
    names += layer->describe();
  }
  size_t entries;
  {
    MutexLock lock(cache_->mutex);
    entries = cache_->entries.size();
  }
  // For example, "Layered { layers: [OsResolver, PublicResolver], cache: 2 entries, ttl: 300s }".
  // The ttl is cut to whole seconds, and the doubled braces print single ones.
  return fmt::format("Layered {{ layers: [{}], cache: {} entries, ttl: {}s }}", names, entries,
                     std::chrono::duration_cast<std::chrono::seconds>(ttl_).count());
}

namespace {

asio::awaitable<Result<Addresses>> ask_layer(std::shared_ptr<p2p::Resolver> layer, std::string name,
                                             Family family) {
  if (family == Family::V4) {
    auto r = co_await layer->lookup_ipv4(std::move(name));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return widen(*r);
  }
  auto r = co_await layer->lookup_ipv6(std::move(name));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return widen(*r);
}

// Builds the list text for the fallback log line.
std::string address_list(const Addresses& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

// Everything the lookup needs is held by value, so the resolver may go while it runs.
asio::awaitable<Result<Addresses>> cached(Layered::Layers layers,
                                          std::shared_ptr<Layered::Cache> cache,
                                          std::shared_ptr<Clock> clock,
                                          std::chrono::steady_clock::duration ttl, std::string name,
                                          Family family) {
  // The key holds the name and family, so A and AAAA answers for one name are cached apart.
  auto key = std::make_pair(name, family);
  {
    MutexLock lock(cache->mutex);
    auto it = cache->entries.find(key);
    // An entry is used while its age is below ttl. With a 60 s ttl and an entry stored at 100 s, a
    // lookup at 159 s is served from the cache, and one at 160 s asks the layers again. The lock
    // is released before any co_await.
    if (it != cache->entries.end() && clock->monotonic_now() - it->second.stored < ttl) {
      co_return it->second.addresses;
    }
  }

  std::optional<Error> last_error;
  // An error is remembered and the next layer is tried; an empty list is skipped without changing
  // the error. If no layer answers, any error wins over an empty answer; with no error at all, the
  // result is an empty success. Errors and empty answers are never cached.
  for (size_t i = 0; i < layers.size(); ++i) {
    auto answer = co_await ask_layer(layers[i], name, family);
    if (!answer) {
      last_error = std::move(answer.error());
      continue;
    }
    if (answer->empty()) continue;
    // Logged only when a layer after the first answered; the name is sanitised for the log.
    if (i > 0) {
      log::info(kLogTarget,
                fmt::format("dns: {} answered by fallback resolver #{} after the system one "
                            "gave nothing: {}",
                            log::sanitize_log_text(name).view(), i, address_list(*answer)));
    }
    {
      MutexLock lock(cache->mutex);
      cache->entries[std::move(key)] = {clock->monotonic_now(), *answer};
    }
    co_return std::move(*answer);
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return Addresses{};
}

asio::awaitable<Result<std::vector<std::string>>> layered_txt(Layered::Layers layers,
                                                              std::string name) {
  std::optional<Error> last_error;
  // The first success is returned even if its list is empty. With no layers at all, the result is
  // an error.
  for (const auto& layer : layers) {
    auto answer = co_await layer->lookup_txt(name);
    if (answer) co_return std::move(*answer);
    last_error = std::move(answer.error());
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return fail("no resolver layers");
}

}  // namespace

// Copies of the layers, the cache pointer and the clock go into the coroutine, so it may outlive
// this resolver.
asio::awaitable<Result<Addresses>> Layered::cached_lookup(std::string name, Family family) const {
  return cached(layers_, cache_, clock_, ttl_, std::move(name), family);
}

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> Layered::lookup_ipv4(std::string name) {
  return narrowed<asio::ip::address_v4>(cached_lookup(std::move(name), Family::V4));
}

asio::awaitable<Result<std::vector<asio::ip::address_v6>>> Layered::lookup_ipv6(std::string name) {
  return narrowed<asio::ip::address_v6>(cached_lookup(std::move(name), Family::V6));
}

asio::awaitable<Result<std::vector<std::string>>> Layered::lookup_txt(std::string name) {
  return layered_txt(layers_, std::move(name));
}

// Clearing the shared cache also clears it for every renewed sibling; each layer then clears its
// own.
void Layered::clear_cache() {
  {
    MutexLock lock(cache_->mutex);
    cache_->entries.clear();
  }
  for (const auto& layer : layers_) layer->clear_cache();
}

// Each layer is renewed in turn, while the cache, clock and ttl are shared with this resolver.
std::shared_ptr<p2p::Resolver> Layered::renew() const {
  Layers renewed;
  renewed.reserve(layers_.size());
  for (const auto& layer : layers_) renewed.push_back(layer->renew());
  return std::shared_ptr<Layered>(new Layered(std::move(renewed), cache_, clock_, ttl_));
}

}  // namespace zodazador::dns

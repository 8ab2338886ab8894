/*
 * Runs each request on a fresh libcurl easy handle tied to the Client's one share object, so
 * connections, name lookups and TLS sessions carry over between calls and threads. Shared owns
 * that share and one mutex per lock kind, which libcurl takes and releases through its lock and
 * unlock callbacks. perform copies the request's texts into terminated strings, sets the options,
 * builds a header list whose copies are wiped, and streams the body through on_body into the
 * caller's sink under a size cap. It then maps failures to plain, TooLarge or AnswerLate errors,
 * and guards free the handle and header list on every return.
 */
#include "platform/src/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "base/src/mutex.hpp"

namespace zodazador::platform::http {

namespace {

// libcurl's global state is set up once per process, before the first handle.
void global_init() {
  // call_once runs the setup a single time even when several Clients are first made at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state reached from on_body through CURLOPT_WRITEDATA; too_large tells perform that a
// stopped transfer was the cap or the sink, not the network.
struct Transfer {
  const BodySink& sink;
  size_t max_body;
  size_t received = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  // libcurl holds a body to the limit only when its length is announced; a chunked one is
  // counted here.
  if (n <= transfer->max_body - transfer->received && transfer->sink(std::string_view(data, n))) {
    transfer->received += n;
    return n;
  }
  transfer->too_large = true;
  // Returning fewer bytes than offered makes libcurl abort the transfer with a write error.
  return 0;  // ends the transfer
}

// Every header line is wiped before the list is freed.
struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() {
    // The lines are copies of headers that may carry a token.
    for (curl_slist* p = list; p; p = p->next) secure_wipe(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
  }
};

struct EasyGuard {
  CURL* h = nullptr;
  ~EasyGuard() {
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  // Indexed by the curl_lock_data value; CURL_LOCK_DATA_LAST sizes it to hold every kind.
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    global_init();
    share = curl_share_init();
    if (!share) return;  // requests then run without a shared cache
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // lock and unlock get this pointer back as self; Client keeps Shared behind a unique_ptr, so
    // its address stays fixed.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }

  // libcurl takes a lock in one call and lets go of it in another, out of the checker's sight.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) ZZ_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) ZZ_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

Client::Client() : shared_(std::make_unique<Shared>()) {}
Client::~Client() = default;

Result<uint16_t> Client::perform(const Request& request, const BodySink& sink,
                                 std::optional<uint64_t>* date) const {
  // A handle of its own per call lets several threads call perform at once; only the share is
  // common.
  EasyGuard easy{curl_easy_init()};
  if (!easy.h) return fail("the HTTP client could not be started");
  CURL* h = easy.h;
  // libcurl writes its detailed error text here; it is read when the transfer fails.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer{sink, request.max_body};
  SlistGuard headers;
  // libcurl wants terminated texts.
  const std::string url(request.url);
  const std::string protocols(request.protocols);
  const std::string user_agent(request.user_agent);
  const std::string method(request.method);
  std::string ca;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  // Keeps libcurl from using signals, which a multithreaded process cannot rely on.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  if (request.fail_on_error) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Lets libcurl refuse early when the announced length is too big; libcurl reads 0 as no limit,
  // but on_body still refuses any non-empty chunk then.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  if (request.ca_file) {
    ca = request.ca_file->string();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  }

  for (const WipedText& line : request.headers) {
    std::string copy(line.view());  // curl keeps its own copy of each line
    curl_slist* next = curl_slist_append(headers.list, copy.c_str());
    // The copy is wiped before the failure check, so no return leaves it unwiped.
    secure_wipe(copy.data(), copy.size());
    // Lines appended so far stay in headers.list, and its guard wipes and frees them.
    if (!next) return fail("out of memory while building the request");
    headers.list = next;
  }
  // A body is sent at once, not after an interim "100 Continue".
  if (curl_slist* next = curl_slist_append(headers.list, "Expect:")) headers.list = next;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // An empty span's data() may be null, so a real empty string is passed with size 0.
    curl_easy_setopt(
        h, CURLOPT_POSTFIELDS,
        request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
  } else if (method != "GET") {
    // Verbs such as "PUT" are sent by name; `body` goes only with POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Checked first: a refused chunk shows up as a write error, and an announced length over the
  // limit as CURLE_FILESIZE_EXCEEDED.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(Error::typed(TooLarge{}, "the answer is larger than allowed"));
  }
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] ? std::string(error_buffer.data()) : curl_easy_strerror(rc);
    curl_off_t ready = 0;  // microseconds until the request could go: connected, TLS done
    // A positive pretransfer time means connecting and TLS finished before the time-out hit. For
    // example, a connection ready at 200000 µs makes the error AnswerLate. A time-out while still
    // connecting stays a plain error.
    if (rc == CURLE_OPERATION_TIMEDOUT &&
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready > 0) {
      return fail(Error::typed(AnswerLate{}, std::move(text)));
    }
    return fail(std::move(text));
  }
  long status = 0;
  // Stays 0 when no response code was read; with fail_on_error, a status of 400 or more already
  // failed above.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (date) {
    // Cleared first, so a missing or unreadable Date never leaves an earlier value.
    date->reset();
    curl_header* field = nullptr;
    // Index 0 of the Date header from the last request of the transfer (-1).
    if (curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &field) == CURLHE_OK && field) {
      const time_t t = curl_getdate(field->value, nullptr);
      // curl_getdate gives -1 for text it cannot read.
      if (t >= 0) *date = static_cast<uint64_t>(t);
    }
  }
  return static_cast<uint16_t>(status);
}

}  // namespace zodazador::platform::http

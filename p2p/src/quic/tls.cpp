// A connection's TLS 1.3 session: raw public keys on both sides, ALPN mandatory, and the peer's
// key checked against the one a client dialled.

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <string_view>

#include "p2p/src/quic/alpn.hpp"
#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p::quic {

namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
// What a stack without raw public keys offers: certificate types left at X.509.
constexpr const char* kX509Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  auto* c = static_cast<ConnCore*>(ref->user_data);
  c->on_strand.assert_on();
  return c->conn;
}

// A client that drips its last flight (EndpointConfig::drip_last_flight_for_testing) keeps its
// handshake-level bytes back; the connection's timer sends them one at a time.
int drip_handshake_bytes(gnutls_session_t session, gnutls_record_encryption_level_t level,
                         gnutls_handshake_description_t, const void* data, size_t len) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  c->on_strand.assert_on();
  auto crypto_level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level);
  if (crypto_level != NGTCP2_CRYPTO_LEVEL_HANDSHAKE)
    return ngtcp2_conn_submit_crypto_data(c->conn, crypto_level,
                                          static_cast<const uint8_t*>(data), len) == 0
               ? 0
               : -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  c->drip.insert(c->drip.end(), bytes, bytes + len);
  if (c->drip_due == UINT64_MAX) c->drip_due = now_ts();  // the first byte goes at once
  return 0;
}

// The peer's certificate: exactly one Ed25519 raw public key; a client also wants the one it
// dialled.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  c->on_strand.assert_on();
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  auto key = ed25519_from_spki({certs[0].data, certs[0].size});
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  if (c->expected && *c->expected != *key) {
    c->key_mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_key = *key;
  return 0;
}

struct AlpnOffer {
  const std::vector<std::string>& ours;
  bool ours_offered = false;
};

int look_at_alpn(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
  constexpr unsigned kAlpn = 16;
  auto* offer = static_cast<AlpnOffer*>(ctx);
  if (tls_id == kAlpn) offer->ours_offered |= alpn_offers_one_of({data, size}, offer->ours);
  return 0;
}

// Decided before the rest of the ClientHello is weighed: a client that offers no protocol of
// ours hears no_application_protocol (RFC 9001 section 8.1) even when it would also fail on its
// certificate types, which an ordinary stack without raw keys does. (GnuTLS on its own lets a
// client with no ALPN extension at all through despite GNUTLS_ALPN_MANDATORY.)
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned,
                 const gnutls_datum_t* hello) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  AlpnOffer offer{c->ep->config.alpns};
  // A hello that does not parse is GnuTLS's to refuse, in its own words.
  if (gnutls_ext_raw_parse(&offer, look_at_alpn, hello, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO) < 0)
    return 0;
  return offer.ours_offered ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

bool alpn_offers_one_of(std::span<const uint8_t> extension, const std::vector<std::string>& ours) {
  if (extension.size() < 2) return false;
  size_t end = std::min(extension.size(), 2 + ((size_t{extension[0]} << 8) | extension[1]));
  for (size_t at = 2; at < end;) {
    size_t len = extension[at++];
    if (at + len > end) break;
    std::string_view name(reinterpret_cast<const char*>(extension.data() + at), len);
    for (const auto& a : ours)
      if (a == name) return true;
    at += len;
  }
  return false;
}

Result<void> EndpointCore::setup_tls(ConnCore& c, const std::vector<std::string>& alpns,
                                     bool anonymous) {
  c.on_strand.assert_on();
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, flags); rv < 0)
    return fail(fmt::format("start a tls session: {}", gnutls_strerror(rv)));
  c.tls = s;
  auto* priority =
      c.server || !config.x509_client_for_testing ? this->priority.get() : x509_priority.get();
  if (int rv = gnutls_priority_set(s, priority); rv < 0)
    return fail(fmt::format("set tls priorities: {}", gnutls_strerror(rv)));
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                    : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("configure the tls session for quic");
  if (!c.server && config.drip_last_flight_for_testing.count() > 0)
    gnutls_handshake_set_read_function(s, drip_handshake_bytes);
  auto* ref = new ngtcp2_crypto_conn_ref{get_conn, &c};
  c.conn_ref = ref;
  gnutls_session_set_ptr(s, ref);
  auto* cred = anonymous ? anon_creds->get() : creds->get();
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred); r < 0)
    return fail(fmt::format("set tls credentials: {}", gnutls_strerror(r)));
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  if (c.server) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                       require_alpn);
  }
  if (!protos.empty()) {
    unsigned af = c.server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
    if (int r =
            gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), af);
        r < 0)
      return fail(fmt::format("set application protocols: {}", gnutls_strerror(r)));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, s);
  return {};
}

Result<void> EndpointCore::start_tls() {
  for (auto [text, into] :
       {std::pair{kPriority, &priority}, std::pair{kX509Priority, &x509_priority}}) {
    gnutls_priority_t parsed = nullptr;
    if (int rv = gnutls_priority_init(&parsed, text, nullptr); rv < 0)
      return fail(fmt::format("set tls priorities: {}", gnutls_strerror(rv)));
    into->reset(parsed);
  }
  ZZ_TRY(creds, Credentials::with_key(config.secret_key));
  ZZ_TRY(anon_creds, Credentials::without_key());
  gnutls_certificate_set_verify_function(creds->get(), verify_peer);
  gnutls_certificate_set_verify_function(anon_creds->get(), verify_peer);
  return {};
}

}  // namespace zodazador::p2p::quic

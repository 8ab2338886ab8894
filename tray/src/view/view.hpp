#pragma once
// The view model: everything the window's page shows, built afresh by the tray from the status
// files, the service's facts and the tray's settings, with every text already in the window's
// language. The page only lays it out.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/net.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/ipc/incoming.hpp"
#include "tray/src/model/model.hpp"

namespace zodazador::view {

// A repair button's word, or none.
using Fix = std::optional<ipc::FixAction>;

struct Tunnel {
  std::string user;
  std::string target;
  std::string since;  // time of day
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct Link {
  std::string agent_id;
  std::string agent_id_short;
  std::string name;
  std::string database;
  std::string mode_text;
  std::string state;
  std::string state_text;
  std::string relay;
  std::string summary;
  std::string card_line;
  std::string relay_line;
  std::string last_contact;
  std::vector<Tunnel> tunnels;
  std::string tunnels_text;
  bool revoked = false;
  // A problem stands: the link looks like a warning, whatever its state word.
  bool warn = false;
  std::string remove_confirm;
  friend bool operator==(const Link&, const Link&) = default;
};

struct Check {
  std::string id;      // "service", "auto", "nologin"
  std::string status;  // "ok", "bad", "unknown"
  std::string title;
  std::string detail;
  Fix fix;
  friend bool operator==(const Check&, const Check&) = default;
};

struct ServiceBar {
  std::string health;  // "ok", "outdated", "broken"
  std::string text;    // empty when healthy
  Fix fix;
  friend bool operator==(const ServiceBar&, const ServiceBar&) = default;
};

struct Switch {
  bool on = false;
  bool locked = false;
  std::string title;
  std::string detail;
  friend bool operator==(const Switch&, const Switch&) = default;
};

struct Updates {
  bool on = false;
  bool locked = false;
  std::string title;
  std::string detail;
  std::string check_text;
  bool checking = false;
  std::string result_kind;
  std::string result;
  std::optional<std::string> install;
  friend bool operator==(const Updates&, const Updates&) = default;
};

struct Network {
  std::string cidr;
  std::string label;
  bool preselected = false;
  friend bool operator==(const Network&, const Network&) = default;
};

struct View {
  std::string state;
  std::string state_text;
  std::string note;
  // The note names a problem: the heading looks like a warning, whatever its state word.
  bool warn = false;
  bool linked = false;
  std::string name;
  std::string agent_id;
  std::string agent_id_short;
  std::string mode_text;
  std::string portal;
  std::string last_contact;
  std::vector<Tunnel> tunnels;
  std::string tunnels_text;
  std::vector<Check> checks;
  ServiceBar service_bar;
  Switch autostart;
  Switch system_autostart;
  Switch logging;
  Updates updates;
  std::string version_text;
  std::vector<Link> links;
  uint64_t status_cards = 0;
  std::string all_text;
  bool can_add = true;
  std::string add_limit;
  std::string hostname;
  std::vector<Network> networks;
  std::string svc_state;
  friend bool operator==(const View&, const View&) = default;
};

using AdapterAddress = platform::Ipv4Address;

// The most links a computer holds.
inline constexpr size_t kMaxLinks = 8;

// The whole view at `now` (Unix seconds). Reads COMPUTERNAME and HOSTNAME (then the system's host
// name) for `hostname` and the adapters for `networks`.
View build(const model::Model& model, app::Lang lang, uint64_t now);
// The same with the adapters given, for callers that enumerate them themselves.
View build(const model::Model& model, app::Lang lang, uint64_t now,
           const std::vector<AdapterAddress>& adapters);
nlohmann::json view_to_value(const View& v);

// The bar above the footer that repeats the service's worst trouble on every tab.
ServiceBar service_bar(const model::ServiceFacts& facts, bool autostart_off, app::Lang lang);
// The Service tab's three rows.
std::vector<Check> check_rows(const model::ServiceFacts& facts, bool autostart_off, app::Lang lang);

// The networks a gateway may open: private ones first, then by their text; duplicates, host
// routes, non-contiguous masks and what the allow-list rule refuses (loopback, link-local,
// multicast, the unspecified and broadcast addresses) left out.
std::vector<Network> gateway_networks(const std::vector<AdapterAddress>& adapters);

// The configured portal address when it is a plain https address, else the built-in one.
std::string portal_url(std::string_view configured);

// Short form of an identifier: "—" for an empty text, whole up to 14 characters, else 12 and "…".
std::string short_id(std::string_view text);

}  // namespace zodazador::view

/*
 * Serializes a View into the JSON object the page reads, one key per field under the field's own
 * name. The service bar, switches and updates become nested objects, and checks, links, tunnels
 * and networks become arrays. An empty optional becomes JSON null and a repair button its action
 * word, so the page sees null wherever no button is offered.
 */
#include "tray/src/view/view.hpp"

namespace zodazador::view {
namespace {

using Json = nlohmann::json;

// An empty Fix serializes as null, any other as the text ipc::fix_action_word gives for its
// action; checks and the service bar both go through here.
Json fix_value(const Fix& f) {
  return f ? Json(std::string(ipc::fix_action_word(*f))) : Json(nullptr);
}

// Each tunnel becomes an object with user, target and since, kept in the vector's order; an empty
// vector gives an empty array, not null.
Json tunnels_value(const std::vector<Tunnel>& ts) {
  Json out = Json::array();
  for (const Tunnel& t : ts)
    out.push_back({{"user", t.user}, {"target", t.target}, {"since", t.since}});
  return out;
}

// Shared by the autostart, system autostart and logging switches, so all three carry the same four
// keys.
Json switch_value(const Switch& s) {
  return {{"on", s.on}, {"locked", s.locked}, {"title", s.title}, {"detail", s.detail}};
}

}  // namespace

Json view_to_value(const View& v) {
  Json checks = Json::array();
  for (const Check& c : v.checks) {
    checks.push_back({{"id", c.id},
                      {"status", c.status},
                      {"title", c.title},
                      {"detail", c.detail},
                      {"fix", fix_value(c.fix)}});
  }
  Json links = Json::array();
  // Each link carries its own tunnels array, built by the same helper as the view's top-level one.
  for (const Link& l : v.links) {
    links.push_back({{"agent_id", l.agent_id},
                     {"agent_id_short", l.agent_id_short},
                     {"name", l.name},
                     {"database", l.database},
                     {"mode_text", l.mode_text},
                     {"state", l.state},
                     {"state_text", l.state_text},
                     {"relay", l.relay},
                     {"summary", l.summary},
                     {"card_line", l.card_line},
                     {"relay_line", l.relay_line},
                     {"last_contact", l.last_contact},
                     {"tunnels", tunnels_value(l.tunnels)},
                     {"tunnels_text", l.tunnels_text},
                     {"revoked", l.revoked},
                     {"warn", l.warn},
                     {"remove_confirm", l.remove_confirm}});
  }
  Json networks = Json::array();
  for (const Network& n : v.networks) {
    networks.push_back({{"cidr", n.cidr}, {"label", n.label}, {"preselected", n.preselected}});
  }
  const Updates& u = v.updates;
  // Updates is written inline rather than through switch_value because it adds check_text,
  // checking, result_kind, result and install, the last null when no install text is set.
  return Json{
      {"state", v.state},
      {"state_text", v.state_text},
      {"note", v.note},
      {"warn", v.warn},
      {"linked", v.linked},
      {"name", v.name},
      {"agent_id", v.agent_id},
      {"agent_id_short", v.agent_id_short},
      {"mode_text", v.mode_text},
      {"portal", v.portal},
      {"last_contact", v.last_contact},
      {"tunnels", tunnels_value(v.tunnels)},
      {"tunnels_text", v.tunnels_text},
      {"checks", std::move(checks)},
      {"service_bar",
       {{"health", v.service_bar.health},
        {"text", v.service_bar.text},
        {"fix", fix_value(v.service_bar.fix)}}},
      {"autostart", switch_value(v.autostart)},
      {"system_autostart", switch_value(v.system_autostart)},
      {"logging", switch_value(v.logging)},
      {"updates",
       {{"on", u.on},
        {"locked", u.locked},
        {"title", u.title},
        {"detail", u.detail},
        {"check_text", u.check_text},
        {"checking", u.checking},
        {"result_kind", u.result_kind},
        {"result", u.result},
        {"install", u.install ? Json(*u.install) : Json(nullptr)}}},
      {"version_text", v.version_text},
      {"links", std::move(links)},
      {"status_cards", v.status_cards},
      {"all_text", v.all_text},
      {"can_add", v.can_add},
      {"add_limit", v.add_limit},
      {"hostname", v.hostname},
      {"networks", std::move(networks)},
      {"svc_state", v.svc_state},
  };
}

}  // namespace zodazador::view

#pragma once
// The end of every enrolment: the portal's positive answer is checked and the new binding is
// written, replacing any older binding of the same database.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/enroll/plan.hpp"
#include "agent/src/files/files.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/error.hpp"

namespace zodazador::enroll {

// The agent the portal replaced on this enrolment.
struct ReplacedAgent {
  std::string agent_id;
  std::string name;  // "?" when the portal gave none
  friend bool operator==(const ReplacedAgent&, const ReplacedAgent&) = default;
};

// The portal's positive enrolment answer.
struct EnrollReply {
  std::string agent_id;
  uint64_t database_id = 0;
  std::string name;
  files::BindingMode mode = files::BindingMode::Self;
  std::optional<std::string> database_name;
  std::vector<std::string> allow;
  std::vector<files::SigningKey> signing_keys;
  std::vector<std::string> relay_urls;
  bool hp_over_relay = false;
  std::optional<ReplacedAgent> replaced;
};

// What the confirmation callback is shown before anything is written.
struct LinkSummary {
  std::string name;
  files::BindingMode mode = files::BindingMode::Self;
  std::optional<std::string> database_label;
  std::optional<std::string> previous_name;
  uint64_t database_id = 0;
  size_t allow_count = 0;
};

// The answer enrols the key of this computer's link to another database: that link's folder is
// no place for it. A portal answers such a key "conflict"; the enrolment loops treat this answer
// as one and offer the next key.
struct KeyOfAnotherLink {
  uint64_t held = 0;      // the database whose link holds the key
  uint64_t answered = 0;  // the database the answer names
};

// True to go on.
using Confirm = std::function<bool(const LinkSummary&)>;

// An earlier link of the same database that a finished enrolment took off this computer, and
// what became of its agent on the portal: told to remove it (or the portal replaced it itself),
// not asked (the link had no key to sign the notice with), not told (`reason`), or the link
// stayed on this computer after all (its folder could not be removed: `reason`).
struct DroppedLink {
  enum class Portal { Told, NotAsked, NotTold, Stayed };
  std::string agent_id;
  std::optional<std::string> name;
  Portal portal = Portal::Told;
  std::string reason;
  friend bool operator==(const DroppedLink&, const DroppedLink&) = default;
};

// A finished enrolment.
struct Enrolment {
  files::State state;
  std::optional<ReplacedAgent> replaced;
  // The links of the database it replaced here, in the order of their folders.
  std::vector<DroppedLink> dropped;
};

// Checks the answer against the plan's key and that this agent can use it: its mode, its
// allow-list, at least one signing key and, when it names relays, one relay (else "this agent
// cannot use the portal's enrolment answer (nothing was saved)" with the reason); asks
// `confirm`, and, under the state lock, writes the binding folder with agent.key and state.json
// and removes the older bindings of the database, whose agents the portal is then told to remove
// with the signed unlink request (`Enrolment::dropped` says how each went). The portal's base
// URL is stored in state.json. When the enrolment fails after the portal's answer, a fresh key's
// agent is withdrawn from the portal the same way, and the error says so when that fails. An
// answer for the key of another database's link fails with `KeyOfAnotherLink`, that link
// untouched, before `confirm` is asked.
Result<Enrolment> finish_enrolment(const portal::Portal& portal, const files::BindingPaths& state,
                                   const KeyPlan& plan, const portal::Reply& answer,
                                   std::optional<std::string> database_label,
                                   const Confirm& confirm);

// Whether the finishing step failed on an answer for the key of another database's link, while
// the key came from the plan's existing keys: the enrolment goes on with the plan's next key.
bool took_another_link(const KeyPlan& plan, const Result<Enrolment>& finished);

}  // namespace zodazador::enroll

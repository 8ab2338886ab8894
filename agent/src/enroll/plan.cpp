/*
 * Builds and advances the KeyPlan that decides which key each enrolment request offers.
 * start_enrolment loads the bindings, keeps their keys as existing unless forced, and calls
 * plan_keys. plan_keys picks the candidates for a database and decides whether one fresh key may
 * follow. next_key then hands the keys out one at a time into plan.key. prepare_state_dir runs
 * before start_enrolment in each entry point, so the bindings are loaded after any migration.
 */
#include "agent/src/enroll/plan.hpp"

#include "agent/src/enroll/errors.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/log.hpp"

namespace zodazador::enroll {
namespace {

Result<files::AgentKey> fresh_key() {
  ZZ_TRY(Seed seed, crypto::generate_seed());
  ZZ_TRY(crypto::PublicKey pk, crypto::public_key(seed));
  return files::AgentKey{std::move(seed), pk};
}

}  // namespace

files::AgentKey clone_key(const files::AgentKey& key) {
  return files::AgentKey{key.seed.clone(), key.public_key};
}

nlohmann::json enrolment_body(const files::AgentKey& key, const MachineFacts& facts) {
  return {{"public_key_hex", key.agent_id()},
          {"hostname", facts.hostname},
          {"os", facts.os},
          {"version", facts.version}};
}

Result<void> prepare_state_dir(const files::BindingPaths& state) {
  {
    // The directory may not be there yet, and with it the lock file of the state lock.
    auto local = files::lock_state_dir();
    // The block ends here, so the lock object above is destroyed before hold_state_lock takes the
    // state lock.
    ZZ_CHECK(files::take_back_state_dir(state));
  }
  // The state lock stays held through the migration and is released on return.
  ZZ_TRY(files::StateLock lock, files::hold_state_lock(state));
  ZZ_TRY(std::optional<std::string> moved, files::migrate_single_link(state));
  if (moved) {
    log::info(kLogTarget, "the single link of an older version moved into its binding",
              {log::field("binding", *moved)});
  }
  return {};
}

Result<KeyPlan> start_enrolment(const files::BindingPaths& state, bool force,
                                std::optional<uint64_t> database) {
  ZZ_TRY(std::vector<files::LoadedBinding> loaded, files::load_bindings(state));
  KeyPlan plan;
  plan.links_on_disk = loaded.size();
  // With force, existing stays empty, so only a fresh key can be offered.
  if (!force) {
    for (files::LoadedBinding& b : loaded) {
      plan.existing.push_back({b.state.database_id, std::move(b.key)});
    }
  }
  ZZ_CHECK(plan_keys(plan, database));
  return plan;
}

Result<void> plan_keys(KeyPlan& plan, std::optional<uint64_t> database) {
  bool has_link = false;
  // The candidates are cleared because plan_keys runs again once a database is chosen, and
  // leftovers from the first plan must not be offered.
  plan.candidates.clear();
  for (const KeyPlan::Existing& e : plan.existing) {
    // With no database, every existing key is a candidate; with one, only the keys of that
    // database's bindings are.
    if (!database || e.database_id == *database) plan.candidates.push_back(clone_key(e.key));
    if (database && e.database_id == *database) has_link = true;
  }
  // At kLinkLimit links on disk, a fresh key is still allowed, but only for a database that
  // already has a binding here.
  plan.fresh_allowed = plan.links_on_disk < kLinkLimit || has_link;
  return next_key(plan);
}

Result<void> next_key(KeyPlan& plan) {
  // Candidates go first, in load order. The fresh key is handed out at most once until plan_keys
  // resets fresh_allowed.
  if (!plan.candidates.empty()) {
    plan.key = std::move(plan.candidates.front());
    plan.candidates.pop_front();
    plan.key_is_existing = true;
    return {};
  }
  if (plan.fresh_allowed) {
    plan.fresh_allowed = false;
    ZZ_TRY(plan.key, fresh_key());
    plan.key_is_existing = false;
    return {};
  }
  return fail(to_error(EnrollError{EnrollError::TooManyLinks{}}));
}

bool wants_next_key(const nlohmann::json& body) {
  auto code = portal::error_code(body);
  return code && (*code == "agent_revoked" || *code == "conflict");
}

}  // namespace zodazador::enroll

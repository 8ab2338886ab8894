#pragma once
// The accounts the state directory trusts and gives its entries to.
//
// Entries belong to root and the service group "zodazador"; root and the service account
// "zodazador" are the trusted owners. A machine without the service group gives the entries to
// root's group instead (the service cannot run there anyway, and no other group may read a
// secret); a machine without the service account trusts root alone. A process without root
// (the service itself, or a command given its own state directory) also owns and trusts the
// entries of its own account.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zodazador::platform::fs {

struct Accounts {
  uint32_t owner = 0;             // owner given to re-owned entries
  uint32_t group = 0;             // group given to every entry
  std::vector<uint32_t> trusted;  // owners that count as trusted
};

inline constexpr std::string_view kServiceAccount = "zodazador";

// Root plus the named service account and group where they exist (see above).
Accounts lookup_accounts(std::string_view user, std::string_view group);

// The accounts in force: those of kServiceAccount, looked up once, unless a test replaced them.
Accounts accounts();
// Tests replace the accounts (for example to give entries to a throw-away group); nullopt goes
// back to the system's.
void set_accounts_for_testing(std::optional<Accounts> a);

}  // namespace zodazador::platform::fs

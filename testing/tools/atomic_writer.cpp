// Rewrites one file through the agent's atomic writer, two contents in turn, until it is killed.
//
//   zz_atomic_writer TARGET secret|config|plain CONTENT_FILE_A CONTENT_FILE_B
//
// After its first completed write it prints the line "r" on standard output.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/src/files/atomic.hpp"
#include "platform/src/fs/accounts.hpp"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zodazador;
  if (argc != 5) return 2;
  std::string_view k = argv[2];
  files::FileKind kind = k == "secret"   ? files::FileKind::Secret
                         : k == "config" ? files::FileKind::Config
                                         : files::FileKind::Plain;
  // Entries go to this process's own account, as in the tests that start it.
  platform::fs::set_accounts_for_testing(platform::fs::Accounts{geteuid(), getegid(), {geteuid()}});
  const std::string contents[2] = {slurp(argv[3]), slurp(argv[4])};
  for (int i = 1, n = 0;; i ^= 1, ++n) {
    if (!files::write_atomic(argv[1], contents[i], kind)) return 1;
    if (n == 0 && ::write(1, "r\n", 2) != 2) return 1;
  }
}

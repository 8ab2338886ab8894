#include "platform/src/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/support/temp_dir.hpp"

namespace zodazador::platform {
namespace {

namespace stdfs = std::filesystem;

// A socket file made at `path` without listen_local, as another process would make it.
Fd bind_elsewhere(const stdfs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A stopping server takes away only the socket file it made, and only while it is still there.
TEST(LocalSocket, RemovesOnlyItsOwnSocketFile) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&, Fd& kept)> arrange;
    bool removed;
  };
  const Case cases[] = {
      {"made here and listened on",
       [](const stdfs::path& p, Fd& kept) {
         auto listening = listen_local(p, 1);
         ASSERT_TRUE(listening);
         kept = std::move(*listening);
       },
       true},
      {"made by another process", [](const stdfs::path& p, Fd& kept) { kept = bind_elsewhere(p); },
       false},
      {"made here, then replaced by another's",
       [](const stdfs::path& p, Fd& kept) {
         ASSERT_TRUE(listen_local(p, 1));
         stdfs::remove(p);
         kept = bind_elsewhere(p);
       },
       false},
      {"made here, then replaced by a plain file",
       [](const stdfs::path& p, Fd&) {
         ASSERT_TRUE(listen_local(p, 1));
         stdfs::remove(p);
         test::put_file(p, "not a socket");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const stdfs::path path = tmp / "service.sock";
    Fd kept;
    c.arrange(path, kept);
    EXPECT_EQ(remove_own_socket(path), c.removed);
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(path)), !c.removed);
    // Once taken away, it is no longer this process's to remove.
    EXPECT_FALSE(remove_own_socket(path));
  }
}

}  // namespace
}  // namespace zodazador::platform

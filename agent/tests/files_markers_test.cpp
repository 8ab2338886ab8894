// The one rule every reader of the state directory's markers follows: a regular file of the
// marker's name, never followed through a link.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/src/files/markers.hpp"
#include "agent/src/run/overall_status.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::files {
namespace {

namespace stdfs = std::filesystem;

// Creates an empty regular file at p, or empties one that is already there. The temporary stream
// closes at the end of the statement.
void touch(const stdfs::path& p) { std::ofstream(p) << ""; }

// One way to fill the marker's name inside `dir`. `present` is the answer marker_present must give
// for it.
struct Entry {
  const char* name;
  std::function<void(const stdfs::path& dir, const stdfs::path& marker)> make;
  bool present;
};

// Only the two regular-file entries count as present. A link, even one to a regular file, a
// dangling link, a folder and no entry at all do not.
const Entry kEntries[] = {
    {"absent", [](const auto&, const auto&) {}, false},
    {"empty_file", [](const auto&, const auto& m) { touch(m); }, true},
    {"file_with_text", [](const auto&, const auto& m) { std::ofstream(m) << "x"; }, true},
    {"link_to_a_file",
     [](const auto& dir, const auto& m) {
       // The target is a real regular file, so only a reader that does not follow links can find
       // this absent.
       touch(dir / "elsewhere");
       stdfs::create_symlink(dir / "elsewhere", m);
     },
     false},
    {"dangling_link", [](const auto& dir, const auto& m) { stdfs::create_symlink(dir / "no", m); },
     false},
    {"folder", [](const auto&, const auto& m) { stdfs::create_directory(m); }, false},
};

// Every marker is tried with every entry, 4 × 6 = 24 cases, each in a fresh temporary directory.
const std::string_view kMarkers[] = {kOfflineMarker, kKeepOfflineMarker, kAutostartOffMarker,
                                     kLoggingOnMarker};

TEST(Markers, PresentOnlyAsARegularFileNeverThroughALink) {
  for (std::string_view marker : kMarkers) {
    for (const Entry& e : kEntries) {
      SCOPED_TRACE(std::string(marker) + " as " + e.name);
      test::TempDir dir;
      e.make(dir.path(), dir.path() / marker);
      EXPECT_EQ(marker_present(dir.path(), marker), e.present);
    }
  }
}

TEST(Markers, AStateDirectoryThatCannotBeReadHoldsNone) {
  test::TempDir dir;
  // A state directory that is missing reads as holding no marker, with no error.
  EXPECT_FALSE(marker_present(dir.path() / "missing", kOfflineMarker));
}

// The overall status reads `offline` by the same rule.
TEST(Markers, TheOverallStatusIsOfflineOnlyForARealMarker) {
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    test::TempDir dir;
    BindingPaths state{dir.path(), dir.path(), true};
    e.make(dir.path(), dir.path() / kOfflineMarker);
    // With no links given, overall_status must report Offline exactly when the marker counts as
    // present.
    EXPECT_EQ(run::overall_status(state, {}).state == files::LinkState::Offline, e.present);
  }
}

}  // namespace
}  // namespace zodazador::files

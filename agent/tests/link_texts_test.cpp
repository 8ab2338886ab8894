/*
 * Checks the texts the agent shows about its links. describe_link reads a binding folder's state
 * file, then its status file, into a LinkDescription, and describe_links does the same for every
 * listed folder. link_label and removal_summary turn a description and a RemovalOutcome into
 * sentences, self_command_of quotes the program's path, and not_linked_hint picks the advice shown
 * when nothing is linked. Each test builds folders in the fixture's state directory and compares
 * exact strings, so any change of wording must be made here too.
 */
#include "agent/src/main/link_texts.hpp"

#include "agent/tests/files_fixture.hpp"

namespace zodazador::main {
namespace {

using files::BindingPaths;

// Adds a helper that makes a binding folder named by 64 copies of one character, the same id that
// describe_link is later asked about.
class LinkTexts : public files::StateDirTest {
 protected:
  BindingPaths folder(char c) {
    // The result of binding_paths is dereferenced without a check, so the id must be one it
    // accepts; a failure to create the folder is reported without stopping the test.
    BindingPaths p = *files::binding_paths(state, std::string(64, c));
    EXPECT_TRUE(files::ensure_binding_dir(state, p.dir));
    return p;
  }
};

TEST_F(LinkTexts, DescriptionComesFromStateThenStatus) {
  BindingPaths a = folder('a');
  // make_state gets the id and the database number 17; with no label set, the description's
  // database falls back to the text "database 17", as the first comparison shows.
  files::State s = files::make_state(std::string(64, 'a'), 17);
  s.name = "Office PC";
  ASSERT_TRUE(files::write_state(a.dir, s));
  LinkDescription d = describe_link(a.dir, std::string(64, 'a'));
  EXPECT_EQ(d, (LinkDescription{std::string(64, 'a'), "https://portal.example", "Office PC",
                                "database 17"}));
  // Once a label is written to the state, it replaces the numbered fallback.
  s.database_label = "Sales";
  ASSERT_TRUE(files::write_state(a.dir, s));
  EXPECT_EQ(describe_link(a.dir, std::string(64, 'a')).database, "Sales");

  // Folder b has no state file, only status.json, so the name and database come from the status
  // and the portal stays empty.
  BindingPaths b = folder('b');
  files::Status st;
  st.state = files::LinkState::Connected;
  st.name = "From status";
  st.database_label = "Lab";
  ASSERT_TRUE(
      files::write_file(b.dir, "status.json", files::format_status(st), files::FileKind::Plain));
  EXPECT_EQ(describe_link(b.dir, std::string(64, 'b')),
            (LinkDescription{std::string(64, 'b'), "", "From status", "Lab"}));

  // Unreadable files count as missing.
  BindingPaths c = folder('c');
  // A state file that does not parse gives a description holding only the id: an empty portal and
  // no name or database.
  test::put_file(files::state_path(c.dir), "{not json");
  EXPECT_EQ(describe_link(c.dir, std::string(64, 'c')),
            (LinkDescription{std::string(64, 'c'), "", std::nullopt, std::nullopt}));

  // The three folders come back in the order a, b, c, so the names are checked by index.
  auto all = describe_links(*files::list_binding_dirs(state));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Office PC");
  EXPECT_EQ(all[1].name, "From status");
  EXPECT_EQ(all[2].name, std::nullopt);
}

TEST(LinkTextsTest, RemovalSummaries) {
  std::string id(64, 'd');
  LinkDescription named{id, "", "Office PC", "Sales"};
  LinkDescription bare{id, "", std::nullopt, std::nullopt};
  // A named link is labelled by its name in double quotes; one without a name falls back to its
  // bare id.
  EXPECT_EQ(link_label(named), "\"Office PC\"");
  EXPECT_EQ(link_label(bare), id);
  EXPECT_EQ(removal_summary(named, RemovalOutcome::told()),
            "Removed \"Office PC\" from this computer; the portal was told and removes the agent.");
  // With no name, the summary shows the id and then the id again in parentheses.
  EXPECT_EQ(removal_summary(bare, RemovalOutcome::not_asked()),
            "Removed " + id + " (" + id + ") from this computer.");
  // A failed outcome carries its reason into the text and says where to remove the agent by hand,
  // naming the database label when there is one and using a general phrase otherwise.
  EXPECT_EQ(removal_summary(named, RemovalOutcome::failed("portal unreachable: timeout")),
            "Removed \"Office PC\" from this computer, but the portal could not be told (portal "
            "unreachable: timeout). Remove the agent \"Office PC\" on the ZODAZador tab of the "
            "database \"Sales\" in the portal.");
  EXPECT_EQ(removal_summary(bare, RemovalOutcome::failed("x")),
            "Removed " + id +
                " from this computer, but the portal could not be told (x). Remove "
                "the agent " +
                id +
                " on the ZODAZador tab of the database it belongs to in the "
                "portal.");
  // failed reports is_failure, told does not.
  EXPECT_TRUE(RemovalOutcome::failed("x").is_failure());
  EXPECT_FALSE(RemovalOutcome::told().is_failure());
}

TEST(LinkTextsTest, SelfCommandAndHint) {
  // A path with a space is wrapped in double quotes so it can be pasted into a shell; a plain path
  // is left as it is, and a missing or empty path falls back to the bare program name.
  EXPECT_EQ(self_command_of(std::filesystem::path("/opt/Zoda Zador/zodazador")),
            "\"/opt/Zoda Zador/zodazador\"");
  EXPECT_EQ(self_command_of(std::filesystem::path("/usr/bin/zodazador")), "/usr/bin/zodazador");
  EXPECT_EQ(self_command_of(std::nullopt), "zodazador");
  EXPECT_EQ(self_command_of(std::filesystem::path("")), "zodazador");
  // self_command is only required to return some non-empty text.
  EXPECT_FALSE(self_command().empty());

  // With 3 links there is no hint.
  EXPECT_EQ(not_linked_hint(3), std::nullopt);
}

// The hint links the folder it is given: the machine's as root, a folder of one's own as its
// owner (as root it would link the machine's). It stands whatever a moved-aside copy holds.
TEST(LinkTextsTest, TheHintLinksTheFolderItIsGiven) {
  test::TempDir tmp;
  // The three values build a BindingPaths for a folder under the temporary directory.
  const files::BindingPaths own{tmp / "my state", tmp / "my state", false};
  // One link is enough for no hint to be shown.
  EXPECT_EQ(not_linked_hint(1, own, true, "zz"), std::nullopt);
  EXPECT_EQ(not_linked_hint(0, own, true, "zz"),
            "Not linked yet. Link it in the ZODAZador window (Link tab), or as root (a root shell "
            "or sudo): zz enroll (asks for the one-time code) or zz enroll --login");
  // For a caller who is not root, the hint puts ZODAZADOR_STATE_DIR set to the quoted folder
  // before the command, so enroll links that folder.
  const std::string with = "ZODAZADOR_STATE_DIR=\"" + own.dir.string() + "\" zz";
  EXPECT_EQ(not_linked_hint(0, own, false, "zz"),
            "Not linked yet. Link this folder of your own with `" + with +
                " enroll` (asks for the one-time code) or `" + with +
                " enroll --login`, without sudo.");
  // Copies moved aside, without links and with one: the hint is the same.
  const std::optional<std::string> alone = not_linked_hint(0, own, true, "zz");
  // A sibling folder with the suffix .untrusted-100 is created, first with an empty links folder
  // and then with one binding folder; the root hint must not change either time.
  std::filesystem::create_directories(tmp / "my state.untrusted-100" / "links");
  EXPECT_EQ(not_linked_hint(0, own, true, "zz"), alone);
  std::filesystem::create_directories(tmp / "my state.untrusted-100" / "links" /
                                      std::string(64, 'a'));
  EXPECT_EQ(not_linked_hint(0, own, true, "zz"), alone);
  // The hint for a caller who is not root also stays as before while the moved-aside copy is
  // present.
  EXPECT_EQ(not_linked_hint(0, own, false, "zz"),
            "Not linked yet. Link this folder of your own with `" + with +
                " enroll` (asks for the one-time code) or `" + with +
                " enroll --login`, without sudo.");
}

}  // namespace
}  // namespace zodazador::main

/*
 * Checks binding folders, which live at root/links/<agent id> and each hold a key and a state. The
 * tests cover building the path from an id, listing only valid folders in id order, and loading
 * only bindings whose key and state agree. They also cover removing known files before the folder,
 * finding other folders of a database, and migrating the older layout, with key and state directly
 * in the root, into a binding folder.
 */
#include <gmock/gmock.h>

#include "agent/tests/files_fixture.hpp"

#include <gmock/gmock.h>

namespace zodazador::files {
namespace {

namespace stdfs = std::filesystem;
using test::get_file;
using test::put_file;

class Bindings : public StateDirTest {};

TEST_F(Bindings, PathsNeedAnAgentId) {
  std::string id(64, 'c');
  BindingPaths p = *binding_paths(state, id);
  EXPECT_EQ(p.dir, state.root / "links" / id);
  EXPECT_EQ(p.root, state.root);
  // The same id in uppercase hex is rejected, so only the lowercase form names a folder.
  EXPECT_EQ(binding_paths(state, std::string(64, 'C')).error().to_string(),
            "not an agent id: " + std::string(64, 'C'));
}

TEST_F(Bindings, ListsOnlyBindingFoldersInIdOrder) {
  EXPECT_TRUE(list_binding_dirs(state).value().empty());
  EXPECT_TRUE(load_bindings(state).value().empty());

  std::vector<std::string> ids = {std::string(64, 'f'), std::string(64, '0'),
                                  std::string(63, '7') + "a"};
  for (const auto& id : ids) stdfs::create_directories(state.root / "links" / id);
  // Three entries that must be skipped, each with a warning: an uppercase name, a regular file and
  // a symlink to a valid folder.
  stdfs::create_directories(state.root / "links" / std::string(64, 'A'));
  put_file(state.root / "links" / std::string(64, 'e'), "");
  stdfs::create_directory_symlink(state.root / "links" / ids[0],
                                  state.root / "links" / std::string(64, 'd'));

  auto listed = list_binding_dirs(state);
  ASSERT_TRUE(listed);
  // Sorted, the order is the all-'0' id, then the '7' id, then the all-'f' id; the listing must
  // match it.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(listed->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*listed)[i].dir.filename(), ids[i]);
  auto warned = logs->records();
  EXPECT_EQ(std::count_if(
                warned.begin(), warned.end(),
                [](const log::Record& r) { return r.message == "not a binding folder; ignored"; }),
            3);
}

TEST_F(Bindings, LoadsCompleteBindingsAndSkipsTheRest) {
  // good is complete. half has a key but no state and is skipped silently, as only two warnings
  // are expected. other's state names good's id. broken's key is five bytes.
  TestKey good = make_key(), half = make_key(), other = make_key(), broken = make_key();
  add_binding(good);
  BindingPaths h = *binding_paths(state, half.id);
  ASSERT_TRUE(ensure_binding_dir(state, h.dir));
  ASSERT_TRUE(write_atomic(agent_key_path(h.dir), half.seed.span(), FileKind::Secret));
  // A state naming another agent, even with a key that matches the folder.
  BindingPaths o = add_binding(other);
  ASSERT_TRUE(write_state(o.dir, make_state(good.id)));
  BindingPaths b = add_binding(broken);
  put_file(agent_key_path(b.dir), "short");

  auto loaded = load_bindings(state);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].key.agent_id(), good.id);
  EXPECT_EQ((*loaded)[0].state.agent_id, good.id);
  EXPECT_EQ((*loaded)[0].paths, *binding_paths(state, good.id));

  std::vector<std::string> warnings;
  for (const auto& r : logs->records()) {
    // Assumes each warning's first field carries the agent id.
    warnings.push_back(r.message + " " + r.fields.at(0).value);
  }
  EXPECT_THAT(warnings,
              ::testing::UnorderedElementsAre(
                  "agent.key or state.json names another agent; binding ignored " + other.id,
                  "binding unreadable: agent.key is not a 32-byte seed " + broken.id));
}

TEST_F(Bindings, RemovesKnownFilesThenTheFolder) {
  TestKey key = make_key();
  // Removing a binding that is absent reports false rather than an error; an id that is not valid
  // is an error.
  EXPECT_EQ(remove_binding(state, key.id).value(), false);
  EXPECT_FALSE(remove_binding(state, "nope"));

  BindingPaths b = add_binding(key);
  put_file(b.dir / "status.json", "{}");
  put_file(b.dir / "notes.txt", "mine");
  // An unknown file blocks removal of the folder. The known files are already gone by then, and
  // the unknown file is kept.
  auto r = remove_binding(state, key.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "remove " + b.dir.string());
  EXPECT_FALSE(stdfs::exists(agent_key_path(b.dir)));
  EXPECT_FALSE(stdfs::exists(state_path(b.dir)));
  EXPECT_FALSE(stdfs::exists(b.dir / "status.json"));
  EXPECT_EQ(get_file(b.dir / "notes.txt"), "mine");

  stdfs::remove(b.dir / "notes.txt");
  // With the unknown file gone, removal succeeds and reports true.
  EXPECT_EQ(remove_binding(state, key.id).value(), true);
  EXPECT_FALSE(stdfs::exists(b.dir));
}

TEST_F(Bindings, RemoveRefusesWhatIsNoFolder) {
  std::string id(64, '1');
  stdfs::create_directories(tmp / "target");
  put_file(tmp / "target" / "state.json", "keep");
  stdfs::create_directories(state.root / "links");
  // A symlink at the binding's path is refused by name, and the folder it points to is left
  // untouched.
  stdfs::create_directory_symlink(tmp / "target", state.root / "links" / id);
  auto r = remove_binding(state, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            (state.root / "links" / id).string() + " is not a binding folder");
  EXPECT_EQ(get_file(tmp / "target" / "state.json"), "keep");
}

TEST_F(Bindings, OtherFoldersOfADatabase) {
  TestKey a = make_key(), b = make_key(), c = make_key(), d = make_key();
  BindingPaths pa = add_binding(a, 5);
  BindingPaths pb = add_binding(b, 5);
  add_binding(c, 6);
  // No state: the status tells the database.
  BindingPaths pd = *binding_paths(state, d.id);
  ASSERT_TRUE(ensure_binding_dir(state, pd.dir));
  Status st;
  st.state = files::LinkState::Revoked;
  st.database_id = 5;
  ASSERT_TRUE(write_file(pd.dir, "status.json", format_status(st), FileKind::Plain));

  // pa is the folder being excluded, so only pb and pd, both of database 5, are returned, sorted
  // by path. c belongs to database 6.
  auto of5 = bindings_of_database(state, 5, pa.dir);
  ASSERT_TRUE(of5);
  std::vector<BindingPaths> want = {pb, pd};
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.dir < y.dir; });
  EXPECT_EQ(*of5, want);
  EXPECT_TRUE(bindings_of_database(state, 9, pa.dir).value().empty());
}

class Migrate : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(ensure_dir(state.root));
  }
  // Writes the older layout, with the key (optional) and a state naming state_id, directly into
  // the root.
  void old_layout(const TestKey& key, bool with_key, const std::string& state_id) {
    if (with_key) {
      ASSERT_TRUE(write_atomic(agent_key_path(state.root), key.seed.span(), FileKind::Secret));
    }
    ASSERT_TRUE(write_state(state.root, make_state(state_id)));
  }
};

TEST_F(Migrate, NothingToMove) {
  EXPECT_EQ(migrate_single_link(state).value(), std::nullopt);
  TestKey key = make_key();
  old_layout(key, false, key.id);
  // A state without a key is not moved, and it stays in the root.
  EXPECT_EQ(migrate_single_link(state).value(), std::nullopt);
  EXPECT_TRUE(stdfs::exists(state_path(state.root)));
}

TEST_F(Migrate, MovesKeyAndStateIntoTheirFolder) {
  TestKey key = make_key();
  old_layout(key, true, key.id);
  // Returns the id of the moved link; both files leave the root, and the key keeps mode 0640.
  EXPECT_EQ(migrate_single_link(state).value(), key.id);
  BindingPaths b = *binding_paths(state, key.id);
  EXPECT_FALSE(stdfs::exists(agent_key_path(state.root)));
  EXPECT_FALSE(stdfs::exists(state_path(state.root)));
  auto loaded = load_bindings(state).value();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].paths, b);
  EXPECT_EQ(mode_of(agent_key_path(b.dir)), 0640u);
}

TEST_F(Migrate, FolderWithAKeyKeepsItsKeyAndTakesTheState) {
  TestKey key = make_key();
  BindingPaths b = add_binding(key);
  // The folder already has the same key. Migration drops the root's key, and the root's state,
  // named "moved", replaces the folder's state.
  old_layout(key, true, key.id);
  State newer = make_state(key.id);
  newer.name = "moved";
  ASSERT_TRUE(write_state(state.root, newer));
  EXPECT_EQ(migrate_single_link(state).value(), key.id);
  EXPECT_FALSE(stdfs::exists(agent_key_path(state.root)));
  EXPECT_EQ(read_state(b.dir).value()->name, "moved");
  // Only the state: the folder's key decides whether the state moves in.
  ASSERT_TRUE(write_state(state.root, newer));
  // With only a state left in the root, the folder's key is checked against it, and the state
  // still moves in.
  EXPECT_EQ(migrate_single_link(state).value(), key.id);
}

TEST_F(Migrate, DisagreeingKeyMovesNothing) {
  TestKey key = make_key(), other = make_key();
  // The key and the state name different agents, so nothing moves and no links folder is created.
  old_layout(key, true, other.id);
  auto r = migrate_single_link(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "agent.key and state.json in " + state.root.string() +
                                       " name different agents; not moved");
  EXPECT_TRUE(stdfs::exists(agent_key_path(state.root)));
  EXPECT_FALSE(stdfs::exists(state.root / "links"));

  // A state whose agent id is not a valid id fails with an error that names that id.
  ASSERT_TRUE(write_state(state.root, make_state("not-an-id")));
  EXPECT_EQ(migrate_single_link(state).error().to_string(),
            "state.json in the state directory: not an agent id: not-an-id");
}

}  // namespace
}  // namespace zodazador::files

/*
 * Checks how .env text is parsed, which file is chosen and what reaches the process environment.
 * The parse cases are a table of texts run with a fixed variable lookup, so they touch neither
 * disk nor environment. The load cases write real files into a temporary directory, make a
 * directory in it the current one, and read the result back with getenv. The current directory and
 * the environment belong to the whole process, so the fixture resets what these cases depend on
 * around each test.
 */
#include "config/dotenv.hpp"

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "korbal_test/log_capture.hpp"
#include "korbal_test/temp_dir.hpp"

namespace korbal::indexer::dotenv {
namespace {

// Stands in for the process environment in parse, with null meaning unset. HOME is the one name it
// knows, so `HOME=file` followed by `B=$HOME` gives B the value /home/u: the lookup is asked ahead
// of the file's own entries.
const char* env_with_home(const char* name) {
  return std::string_view(name) == "HOME" ? "/home/u" : nullptr;
}

// A reference the lookup can't answer takes the first entry of that name in the file: after A=1
// and A=2, `$A` is 1, and a name found nowhere becomes empty. The byte order mark has a string
// literal of its own because a hex escape would take in the A that follows it.
TEST(DotenvParse, Syntax) {
  struct Case {
    const char* text;
    // In file order with duplicates kept; parse does not settle which one wins.
    std::vector<Entry> entries;
    // False when parse stops at a bad line; the entries before that line are still handed back,
    // and nothing after it is.
    bool ok;
  } cases[] = {
      {"A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}, true},
      {"# comment\n\n  \nA=1", {{"A", "1"}}, true},
      {"export A=1\nexport=2", {{"A", "1"}, {"export", "2"}}, true},
      {"A = spaced", {{"A", "spaced"}}, true},
      {"A=a # note", {{"A", "a"}}, true},
      {"A=a#b", {{"A", "a#b"}}, true},
      {"A=\"a b\"", {{"A", "a b"}}, true},
      {"A='a $HOME \\n'", {{"A", "a $HOME \\n"}}, true},
      {"A=\"line\\nnext \\\"q\\\" \\$HOME\"", {{"A", "line\nnext \"q\" $HOME"}}, true},
      {"A=$HOME/x\nB=${HOME}y\nC=\"$A-${B}\"",
       {{"A", "/home/u/x"}, {"B", "/home/uy"}, {"C", "/home/u/x-/home/uy"}},
       true},
      {"A=$UNSET_VAR.", {{"A", "."}}, true},
      {"A=1\nA=2\nB=$A\nC=\"${A}\"", {{"A", "1"}, {"A", "2"}, {"B", "1"}, {"C", "1"}}, true},
      {"HOME=file\nB=$HOME", {{"HOME", "file"}, {"B", "/home/u"}}, true},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}, true},
      {"A=", {{"A", ""}}, true},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, true},
      // One carriage return before the line's end belongs to it, the same at the end of the text as
      // before a line feed; any other is part of the value.
      {"A=1\r", {{"A", "1"}}, true},
      {"A=a\r\r", {{"A", "a\r"}}, true},
      {"A=a\r\r\nB=2", {{"A", "a\r"}, {"B", "2"}}, true},
      {"A=a\rb\nB=2\r", {{"A", "a\rb"}, {"B", "2"}}, true},
      {"A='a'\r\r", {{"A", "a\r"}}, true},
      {"A=1\nB=b \r\r", {{"A", "1"}}, false},
      {"A=1\nB=b \r\r\nC=3", {{"A", "1"}}, false},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}},
       true},
      {"A=1\nB=a b\nC=3", {{"A", "1"}}, false},
      {"A=1\n1B=2\nC=3", {{"A", "1"}}, false},
      {"A=1\nnoequals\nC=3", {{"A", "1"}}, false},
      {"A=1\nB=\"open\nC=3", {{"A", "1"}}, false},
      {"A=1\nB=\"bad \\q\"", {{"A", "1"}}, false},
      {"A=1\nB=\xff\nC=3", {{"A", "1"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries;
    auto r = parse(c.text, entries, env_with_home);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(entries, c.entries) << c.text;
  }
}

// TearDown runs before the members are destroyed, so the process has already left dir_ when its
// destructor runs.
class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // A process value wins over the file, so a variable that an earlier test's load had set would
    // hide the value under test.
    for (const char* v : {"KORBAL_T_A", "KORBAL_T_B", "KORBAL_T_C", "KORBAL_T_PROCESS"}) ::unsetenv(v);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before load
  // reads it. An existing file is replaced.
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  // A std::string can't be built from null, and the marker keeps an unset variable apart from an
  // empty one.
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(DotenvLoad, ParentFileFirstEntryWinsProcessEnvironmentWinsStopsAtBadLine) {
  // The unquoted space in `a b` makes the fourth line the bad one, so B and the C after it stay
  // unset while the entries above it are applied.
  write(dir_ / ".env",
        "KORBAL_T_A=first\nKORBAL_T_A=second\nKORBAL_T_PROCESS=file\nKORBAL_T_B=a b\nKORBAL_T_C=after\n");
  std::filesystem::create_directories(dir_ / "child" / "grandchild");
  std::filesystem::create_directory(dir_ / "child" / ".env");  // a directory is passed over
  // Two levels below the file, so the search has to climb past both grandchild and child.
  std::filesystem::current_path(dir_ / "child" / "grandchild");
  ::setenv("KORBAL_T_PROCESS", "process", 1);

  auto r = load();
  EXPECT_FALSE(r.has_value());  // the bad line is reported to the caller, who ignores it
  EXPECT_EQ(env("KORBAL_T_A"), "first");
  EXPECT_EQ(env("KORBAL_T_PROCESS"), "process");
  EXPECT_EQ(env("KORBAL_T_B"), "<unset>");
  EXPECT_EQ(env("KORBAL_T_C"), "<unset>");
}

TEST_F(DotenvLoad, ValueThatIsNotUtf8CountsAsUnsetAlsoInReferences) {
  write(dir_ / ".env", "KORBAL_T_A=file\nKORBAL_T_B=${KORBAL_T_A}-$KORBAL_T_A\n");
  std::filesystem::current_path(dir_ / ".");
  ::setenv("KORBAL_T_A", "\xff", 1);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(env("KORBAL_T_A"), "file");
  // Both reference forms skip the invalid process value and use the file's entry, giving "file",
  // "-" and "file".
  EXPECT_EQ(env("KORBAL_T_B"), "file-file");
}

TEST_F(DotenvLoad, FindsTheNearestFile) {
  write(dir_ / ".env", "KORBAL_T_A=parent\n");
  std::filesystem::create_directory(dir_ / "child");
  EXPECT_EQ(find(dir_ / "child"), dir_ / ".env");
  write(dir_ / "child" / ".env", "KORBAL_T_A=child\n");
  EXPECT_EQ(find(dir_ / "child"), dir_ / "child" / ".env");
  std::filesystem::current_path(dir_ / "child");
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(env("KORBAL_T_A"), "child");
}

TEST_F(DotenvLoad, AFileAnotherUserCouldHaveWrittenIsSkippedAndNoFartherOneLoaded) {
  struct Case {
    const char* what;
    uid_t owner;
    std::filesystem::perms mode;
    const char* skipped_because;  // none: the file is applied
  };
  using P = std::filesystem::perms;
  const uid_t user = ::geteuid();
  // Differs from the effective user whichever user runs the test.
  const uid_t stranger = user + 4242;
  const Case cases[] = {
      {"the user's own", user, P::owner_read | P::owner_write | P::group_read | P::others_read, nullptr},
      {"root's", 0, P::owner_read | P::owner_write, nullptr},
      {"writable by others", user, P::owner_read | P::owner_write | P::others_write,
       "it is writable by others (mode 602)"},
      {"writable by its group", user, P::owner_read | P::owner_write | P::group_write,
       "it is writable by its group (mode 620)"},
      {"another user's", stranger, P::owner_read | P::owner_write | P::others_read, "it is owned by user"},
  };
  // A trusted file farther up, which a skipped one must not give way to.
  write(dir_ / ".env", "KORBAL_T_B=farther\n");
  std::filesystem::create_directory(dir_ / "child");
  const auto near = dir_ / "child" / ".env";
  std::filesystem::current_path(dir_ / "child");
  for (const auto& c : cases) {
    ::unsetenv("KORBAL_T_A");
    ::unsetenv("KORBAL_T_B");
    write(near, "KORBAL_T_A=near\n");
    // Sets the mode outright, so the umask plays no part: 600 for the owner plus 002 for others is
    // the 602 in the expected text.
    std::filesystem::permissions(near, c.mode);
    // Only root may give a file away; without it the owner cases of another user are left out.
    if (c.owner != user && ::chown(near.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) continue;
    // Made anew for each case, so the line counts below cover this load alone.
    korbal::testing::LogCapture log("korbal_program_indexer::config");
    auto loaded = load();
    if (c.skipped_because == nullptr) {
      EXPECT_TRUE(loaded.has_value()) << c.what;
      EXPECT_EQ(env("KORBAL_T_A"), "near") << c.what;
      EXPECT_TRUE(log.lines().empty()) << c.what;
    } else {
      EXPECT_FALSE(loaded.has_value()) << c.what;
      EXPECT_EQ(env("KORBAL_T_A"), "<unset>") << c.what;
      EXPECT_EQ(env("KORBAL_T_B"), "<unset>") << c.what;
      // Fatal, because the next check indexes the first line.
      ASSERT_EQ(log.lines().size(), 1u) << c.what;
      // A prefix match, since the case of another user's file gives only the start of its reason.
      EXPECT_THAT(log.lines()[0], ::testing::StartsWith("WARN Skipped the .env file " + near.string() + ": " +
                                                        c.skipped_because))
          << c.what;
    }
    // The next case must create the file afresh: writing into this one would keep the owner that
    // chown gave it.
    std::filesystem::remove(near);
  }
}

}  // namespace
}  // namespace korbal::indexer::dotenv

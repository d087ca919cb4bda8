/*
 * Exercises path resolution, root discovery and folder listing against a real tree on disk. Each
 * test builds its own HomeTree, derives a platform or context from it and compares the outcome
 * with exact paths or refusal texts. A platform carries the environment as it stood when it was
 * made, so a test that changes env asks for a new one. Two tests fork, because a mount namespace
 * or a change of user must not affect the test process; the child reports through its exit code,
 * with a different number for each failing step.
 */
#include "tq-core/files/path_policy.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "tq-core/files/listing.hpp"
#include "tq-core/files/tests/files_fixture.hpp"

namespace tq::core::files {
namespace {

using testing::HomeTree;
namespace fs = std::filesystem;

// Folds both results into one string so that a table column can hold either. The leading "=" keeps
// an accepted path from being mistaken for a refusal text.
std::string outcome(const PolicyResult& r) { return r ? "=" + *r : r.error().message; }

TEST(SharedPathPolicy, RequestsAndTheirOutcomes) {
  HomeTree t;
  const auto ctx = t.context();
  const std::string h = t.home;
  struct Case {
    std::string request;
    bool write;
    std::string expect;  // "=path" or the refusal
  };
  const std::string kRoots = "Only the home folder and external drives are shared";
  const std::string kHidden = "Hidden files and folders are not shared";
  // Neighbouring rows mark the edges of a rule. AppData is refused directly under the home in any
  // letter case, yet accepted inside Documents, and AppData2 shows that the whole name must match.
  // A link is judged by where it leads for reading, while a write refuses one as its last
  // component. The row with the explicit length 12 keeps its zero byte: nine characters of
  // "/file.txt", the zero, then "/x"; without the length the string would end after nine and name
  // an ordinary file.
  const Case cases[] = {
      {"", false, "=" + h},
      {"  " + h + "/file.txt \n", false, "=" + h + "/file.txt"},
      {h + "//Documents/./AppData", false, "=" + h + "/Documents/AppData"},
      {h + "/AppData", false, "The AppData folder is not shared"},
      {h + "/appdata/x", false, "The appdata folder is not shared"},
      {h + "/AppData2", false, "=" + h + "/AppData2"},
      {h + "/.ssh", false, kHidden},
      {h + "/todot", false, kHidden},
      {h + "/todocs/empty", false, "=" + h + "/Documents/empty"},
      {h + "/todocs/new.txt", true, "=" + h + "/Documents/new.txt"},
      {h + "/todocs", true, "Links cannot be written through"},
      {h + "/todocs/", true, "Links cannot be written through"},
      {h + "/out/secret.txt", false, kRoots},
      // A broken link passes for reading (the open fails later) and never for writing.
      {h + "/broken", false, "=" + h + "/broken"},
      {h + "/broken", true, "Links cannot be written through"},
      {h + "/missing/deeper/x", false, "=" + h + "/missing/deeper/x"},
      {h + "/missing/x", true, "The folder does not exist"},
      {h + "/newdir", true, "=" + h + "/newdir"},
      {h + "/../outside", false, "Paths may not contain '..'"},
      {"Documents", false, "Only absolute paths are accepted"},
      {h + std::string("/file.txt\0/x", 12), false, "Only absolute paths are accepted"},
      {"/", false, kRoots},
      {t.outside, false, kRoots},
      {"quorvane-logs:", false, "=" + h + "/.quorvane/logs"},
      {" quorvane-logs:\t", false, "=" + h + "/.quorvane/logs"},
      {"QUORVANE-LOGS:", false, "Only absolute paths are accepted"},
      {"quorvane-logs:/app.log", false, "Only absolute paths are accepted"},
      {"quorvane-logs:", true, "The Quorvane logs folder is read-only"},
      {h + "/.quorvane/logs/app.log", false, "=" + h + "/.quorvane/logs/app.log"},
      {h + "/.quorvane/logs/new.log", true, "The Quorvane logs folder is read-only"},
      {h + "/.quorvane/logs/escape.log", false,
       "Links out of the Quorvane logs folder are not followed"},
      {h + "/.quorvane/other", false, kHidden},
  };
  for (const auto& c : cases) {
    // Many rows share the same refusal text, so a failure needs the request and the mode to be
    // told apart.
    SCOPED_TRACE(c.request + (c.write ? " (write)" : ""));
    EXPECT_EQ(outcome(resolve_shared_path(ctx, c.request, c.write)), c.expect);
  }
}

TEST(SharedPathPolicy, LogsFolderThatLeadsElsewhereOrIsMissing) {
  HomeTree t;
  // The fixture's own logs folder has to go first: its absence is the first case, and the link
  // made further down needs the free name.
  fs::remove_all(t.home + "/.quorvane/logs");
  EXPECT_EQ(outcome(resolve_shared_path(t.context(), "quorvane-logs:", false)),
            "There are no Quorvane logs on this computer yet");
  fs::create_directory(t.outside + "/logs");
  fs::create_directory_symlink(t.outside + "/logs", t.home + "/.quorvane/logs");
  // Taken anew now that the link exists. The link leads to a real folder, but one outside the
  // home, so logs_real stays empty and both the short name and the full path get the same refusal.
  const auto ctx = t.context();
  EXPECT_FALSE(ctx.logs_real);
  EXPECT_EQ(outcome(resolve_shared_path(ctx, "quorvane-logs:", false)),
            "The Quorvane logs folder leads elsewhere and is not shared");
  EXPECT_EQ(outcome(resolve_shared_path(ctx, t.home + "/.quorvane/logs/a", false)),
            "The Quorvane logs folder leads elsewhere and is not shared");
}

TEST(SharedPathPolicy, HomeFromTheEnvironment) {
  HomeTree t;
  struct Case {
    std::map<std::string, std::string> env;
    std::string empty_request;  // what "" resolves to
    std::string logs;
  };
  const Case cases[] = {
      // The home follows USERPROFILE; the logs folder follows HOME.
      {{{"USERPROFILE", t.home + "/Documents"}, {"HOME", t.home}},
       "=" + t.home + "/Documents",
       "=" + t.home + "/.quorvane/logs"},
      // No home at all: nothing is shared, and never the working folder or "/".
      {{}, "Only absolute paths are accepted", "There are no Quorvane logs on this computer yet"},
      {{{"HOME", "home"}},
       "Only absolute paths are accepted",
       "There are no Quorvane logs on this computer yet"},
      {{{"HOME", "/"}},
       "Only the home folder and external drives are shared",
       "There are no Quorvane logs on this computer yet"},
  };
  for (const auto& c : cases) {
    // Replaces the whole environment, so variables from the previous row do not linger; the
    // context has to be made after this.
    t.env = c.env;
    const auto ctx = t.context();
    SCOPED_TRACE(ctx.home);
    EXPECT_EQ(outcome(resolve_shared_path(ctx, "", false)), c.empty_request);
    EXPECT_EQ(outcome(resolve_shared_path(ctx, "quorvane-logs:", false)), c.logs);
  }
  t.env = {};
  // With no HOME the logs path is built on ".", which the cases above show is not shared. Text
  // other than the logs name comes back untouched, spaces included.
  EXPECT_EQ(expand_logs_root(*t.platform(), " quorvane-logs: "), "./.quorvane/logs");
  EXPECT_EQ(expand_logs_root(*t.platform(), " other "), " other ");
}

TEST(SharedPathPolicy, LinkSwappedInAfterTheCheckReachesNothingOutside) {
  HomeTree t;
  fs::create_directory(t.home + "/Documents/box");
  auto platform = t.platform();
  // Runs between the path check and the open. At the check box is a plain folder and passes; by
  // the time it is opened it is a link to the outside folder.
  platform->before_use = [&](const std::string&) {
    fs::remove_all(t.home + "/Documents/box");
    fs::create_directory_symlink(t.outside, t.home + "/Documents/box");
  };
  const auto ctx = shared_path_context(platform);
  auto listing = read_shared_directory(ctx, t.home + "/Documents/box");
  ASSERT_FALSE(listing);
  // This wording ties the failure to the open. A policy refusal would have another text and would
  // mean that the swap was not tested at all.
  EXPECT_NE(listing.error().message.find("Cannot read "), std::string::npos);
  // Here the link is a middle component and secret.txt really exists behind it. O_NOFOLLOW on a
  // plain open covers the last component only, so this needs the walk that refuses links at every
  // step.
  auto fd = open_no_links(t.home + "/Documents/box/secret.txt", O_RDONLY);
  EXPECT_FALSE(fd);
}

// A tmpfs mounted as an external drive, in a mount namespace of the child's own.
TEST(SharedRoots, ExternalDriveMountedUnderTheMediaFolder) {
  HomeTree t;
  fs::create_directory(t.root + "/media/u/stick");
  fs::create_directory(t.root + "/media/u/plain");
  fs::create_directory_symlink(t.outside, t.root + "/media/u/link");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so the HomeTree destructor does not run there
  // and delete the tree that the parent still owns.
  if (pid == 0) {
    // Needs the privilege to create a mount namespace; without it the child exits with 10 and the
    // final check fails.
    if (::unshare(CLONE_NEWNS) != 0) _exit(10);
    // A new namespace may still share mount events with the old one. Making the whole tree private
    // first keeps the tmpfs below from appearing outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    const std::string stick = t.root + "/media/u/stick";
    if (::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(12);
    fs::create_directory(stick + "/photos");
    testing::write_file(stick + "/photos/a.jpg", "jpg");
    auto platform = t.platform();
    auto roots = shared_roots(platform);
    // Home, Documents, then the one mount point (not the plain folder, not the link).
    if (roots.size() != 3 || roots[2].path != stick || roots[2].name != stick) _exit(20);
    const auto ctx = shared_path_context(platform);
    if (outcome(resolve_shared_path(ctx, stick + "/photos/a.jpg", false)) !=
        "=" + stick + "/photos/a.jpg")
      _exit(21);
    // An ordinary folder beside the stick is not a mount point, so lying under the media base is
    // not enough to be shared.
    if (resolve_shared_path(ctx, t.root + "/media/u/plain", false)) _exit(22);
    auto listing = list_shared_directory(ctx, stick + "/photos");
    if (!listing || listing->parent != stick || listing->entries.size() != 1) _exit(23);
    auto top = list_shared_directory(ctx, stick);
    // The stick is a shared root, so it has no parent to offer, whereas photos inside it reports
    // the stick as its parent.
    if (!top || top->parent) _exit(24);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SharedRoots, HomeEntriesAndFileEntries) {
  HomeTree t;
  auto roots = shared_roots(t.platform());
  ASSERT_EQ(roots.size(), 2u);  // no Desktop, no Downloads, no drive
  EXPECT_EQ(roots[0].name, "Home");
  EXPECT_EQ(roots[0].path, t.home);
  EXPECT_TRUE(roots[0].is_dir);
  EXPECT_EQ(roots[1].name, "Documents");

  testing::write_file(t.home + "/empty", "");
  // UTIME_OMIT leaves the access time alone. The modification time is set 5000 seconds before
  // 1970, which the unsigned modified_at cannot hold, so 0 is expected.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.home + "/empty").c_str(), times, 0), 0);
  ::chmod((t.home + "/empty").c_str(), 0444);
  auto e = file_entry_for(t.home + "/empty", std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "empty");
  EXPECT_EQ(e->size, 0u);
  EXPECT_FALSE(e->is_dir);
  EXPECT_EQ(e->modified_at, 0u);
  EXPECT_TRUE(e->readonly);
  // The link has no target to take a size or time from, so there is no entry for it.
  EXPECT_FALSE(file_entry_for(t.home + "/broken", std::nullopt));
}

TEST(DirectoryListing, HomeFolderOrderAndExclusions) {
  HomeTree t;
  // The names differ in case only for A and a, which makes them equal in the sort and leaves their
  // mutual order open.
  for (const char* f : {"b", "A", "a"}) testing::write_file(t.home + "/" + f, "x");
  fs::create_directory(t.home + "/c");
  fs::create_directory(t.home + "/snap");
  // The byte 0xff cannot occur in UTF-8. The file must still be listed, with U+FFFD in place of
  // that byte, which is EF BF BD in the check below.
  testing::write_file(t.home + "/bad\xff", "x");
  const auto ctx = t.context();
  auto listing = list_shared_directory(ctx, "");
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->path, t.home);
  EXPECT_EQ(listing->parent, std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // Folders, then files; A and a keep the folder's order between them.
  std::vector<std::string> folders = {"AppData2", "c", "Documents", "todocs"};
  // Guards the begin() + 4 that follows. The expected order ignores case: c comes before
  // Documents, where a comparison by bytes would put the capital D first.
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), folders);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  EXPECT_EQ(pos("out"), names.end());
  EXPECT_EQ(pos("todot"), names.end());
  EXPECT_EQ(pos("broken"), names.end());
  EXPECT_EQ(pos("AppData"), names.end());
  EXPECT_EQ(pos("snap"), names.end());
  EXPECT_NE(pos("bad\xEF\xBF\xBD"), names.end());
  // The conditional gives 0 when the name stands before b and 1 otherwise, so the check holds only
  // for the right order.
  EXPECT_LT(pos("a") < pos("b") ? 0 : 1, 1);
  EXPECT_LT(pos("A") < pos("b") ? 0 : 1, 1);

  auto todocs = std::find_if(listing->entries.begin(), listing->entries.end(),
                             [](const auto& e) { return e.name == "todocs"; });
  // A listed link keeps its own path, not that of Documents, and takes its folder flag from the
  // target.
  EXPECT_EQ(todocs->path, t.home + "/todocs");
  EXPECT_TRUE(todocs->is_dir);

  auto logs = list_shared_directory(ctx, "quorvane-logs:");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->path, t.home + "/.quorvane/logs");
  // The logs folder counts as a root of its own: it offers no way up, since the folder above it is
  // hidden.
  EXPECT_FALSE(logs->parent);
  ASSERT_EQ(logs->entries.size(), 1u);  // the link out of the folder is not listed
  EXPECT_EQ(logs->entries[0].name, "app.log");

  auto empty = list_shared_directory(ctx, t.home + "/Documents/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->parent, t.home + "/Documents");
}

// Root ignores permission bits, so the unreadable folder is tried as another user.
TEST(DirectoryListing, UnreadableFolderAsAnotherUser) {
  HomeTree t;
  // Mode 0 closes this folder, while 0755 on the root lets the other user walk down to it, so that
  // the refusal comes from the folder itself.
  fs::create_directory(t.home + "/closed");
  ::chmod((t.home + "/closed").c_str(), 0);
  ::chmod(t.root.c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because once the user id is given up the process may no longer change
    // its group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto r = read_shared_directory(t.context(), t.home + "/closed");
    if (r || r.error().message != "Cannot read " + t.home + "/closed: Permission denied") _exit(20);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tq::core::files

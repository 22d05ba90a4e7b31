/*
 * Unit tests for acquire_session_writer_lock_at, which takes an app folder path and returns an
 * optional lock handle. Each test builds a throwaway home with Tree, shapes the folder and lock
 * file as a case needs, calls the function, and checks the resulting modes, contents and lock
 * state. Refused cases compare a recursive lstat snapshot taken before and after the call, so any
 * created, removed or altered entry fails. A forked child shows the lock holds across processes,
 * and a host test checks that setup takes the lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "desktop_secrets/desktop_secrets.h"
#include "shell/session_writer_lock.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

namespace fs = std::filesystem;
using shell::acquire_session_writer_lock_at;
using shell::kSessionWriterLockName;

// What lstat says about every entry under a folder, so a test can show that a
// refused attempt changed nothing at all.
struct Entry {
  mode_t mode;
  nlink_t links;
  off_t size;
  std::string link_target;
  bool operator==(const Entry&) const = default;
};

// Records lstat data for every entry below root, keyed by full path. Because it uses lstat, a
// symlink is described by itself rather than by its target. Keeping the link text means a
// retargeted symlink also shows up as a change.
std::map<std::string, Entry> snapshot(const std::string& root) {
  std::map<std::string, Entry> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string target;
    if (S_ISLNK(st.st_mode))
      target = fs::read_symlink(it->path()).string();
    out[it->path().string()] = Entry{st.st_mode, st.st_nlink, st.st_size, target};
  }
  return out;
}

// The umask can only be read by setting it, so the old value is put back at once and the process
// is left as found.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The ofstream temporary creates or truncates the file under the current umask, and chmod then
// sets the exact mode. An ASSERT failure here returns only from this helper, not from the calling
// test.
void make_file(const std::string& path, mode_t mode, const std::string& content = "") {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_dir(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A temporary home with "<home>/share" (0755) in place, the app folder below
// it not yet made, and a fixed umask so the created modes are known.
struct Tree {
  // The umask is set before any folder is made. With 022, a folder created 0700 stays 0700 and a
  // file created 0600 stays 0600, which the mode checks rely on. root is declared first, so the
  // temp dir exists before the body uses root.path().
  Tree() : old_umask(::umask(022)) {
    home = root.path() + "/home";
    make_dir(home + "/share", 0755);
    folder = home + "/share/com.vendelorbix.desktop";
    file = folder + "/" + kSessionWriterLockName;
  }
  ~Tree() { ::umask(old_umask); }

  testing::TempDir root;
  mode_t old_umask;
  std::string home;
  std::string folder;
  std::string file;
};

std::string contents(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

// Starting with no app folder, the call must create the folder at 0700 and an empty file at 0600.
// The existing 0755 parent must be left alone.
TEST(SessionWriterLock, CleanStartCreatesOwnerOnlyFolderAndEmptyFileAndLocks) {
  Tree t;
  auto lock = acquire_session_writer_lock_at(t.folder);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(mode_of(t.folder), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(t.file), S_IFREG | 0600);
  EXPECT_EQ(fs::file_size(t.file), 0u);
  EXPECT_EQ(mode_of(t.home + "/share"), S_IFDIR | 0755) << "a parent was changed";
  // The handle really holds the lock: another open file description cannot take it.
  const int other = ::open(t.file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(SessionWriterLock, AcceptedExistingStateIsUsedUnchanged) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    std::optional<std::string> file_contents;  // with mode 0600
  };
  // None of the accepted folder modes has a group or other write bit. An existing 0600 file must
  // keep its bytes, so acquiring must not truncate it.
  const Case cases[] = {
      {"folder 0755, no file", 0755, std::nullopt},
      {"folder 0711, no file", 0711, std::nullopt},
      {"folder 0700 with a file holding bytes", 0700, "keep me"},
      {"folder 0705 with an empty file", 0705, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    make_dir(t.folder, c.folder_mode);
    if (c.file_contents)
      make_file(t.file, 0600, *c.file_contents);
    auto lock = acquire_session_writer_lock_at(t.folder);
    EXPECT_TRUE(lock.has_value());
    EXPECT_EQ(mode_of(t.folder), S_IFDIR | c.folder_mode);
    EXPECT_EQ(mode_of(t.file), S_IFREG | 0600);
    // value_or("") makes the cases with no file expect the newly created empty file.
    EXPECT_EQ(contents(t.file), c.file_contents.value_or("")) << "the file was truncated";
  }
}

TEST(SessionWriterLock, RefusedStateGivesNoLockAndIsLeftExactlyAsFound) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> prepare;
    // Another folder path than the usual one, when the case is about the path.
    std::function<std::string(Tree&)> path;
  };
  const auto file_with_mode = [](mode_t mode) {
    return [mode](Tree& t) {
      make_dir(t.folder, 0700);
      make_file(t.file, mode);
    };
  };
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](Tree& t) { make_dir(t.folder, mode); };
  };
  // Each case either prepares the tree or supplies another path. Cases with a null prepare run
  // against the untouched tree. An empty path function falls back to t.folder.
  const Case cases[] = {
      {"file 0644", file_with_mode(0644), {}},
      {"file 0640 (group read)", file_with_mode(0640), {}},
      {"file 0604 (other read)", file_with_mode(0604), {}},
      {"folder 0775", folder_with_mode(0775), {}},
      {"folder 0757 (other write)", folder_with_mode(0757), {}},
      {"file is a symlink to a private file",
       [](Tree& t) {
         make_dir(t.folder, 0700);
         make_file(t.root.path() + "/target", 0600);
         fs::create_symlink(t.root.path() + "/target", t.file);
       },
       {}},
      {"file is a dangling symlink",
       [](Tree& t) {
         make_dir(t.folder, 0700);
         fs::create_symlink(t.root.path() + "/nowhere", t.file);
       },
       {}},
      {"file has a second hard link",
       [](Tree& t) {
         make_dir(t.folder, 0700);
         make_file(t.file, 0600);
         // The second name lies outside the app folder, but it is still under root. The snapshot
         // therefore records both it and the link count of 2.
         fs::create_hard_link(t.file, t.root.path() + "/second");
       },
       {}},
      {"file is a folder",
       [](Tree& t) {
         make_dir(t.folder, 0700);
         make_dir(t.file, 0700);
       },
       {}},
      {"file is a fifo",
       [](Tree& t) {
         make_dir(t.folder, 0700);
         ASSERT_EQ(::mkfifo(t.file.c_str(), 0600), 0);
       },
       {}},
      {"folder is a symlink to a private folder",
       [](Tree& t) {
         make_dir(t.root.path() + "/real", 0700);
         fs::create_symlink(t.root.path() + "/real", t.folder);
       },
       {}},
      {"folder is a regular file", [](Tree& t) { make_file(t.folder, 0600); }, {}},
      {"symlink among the parents",
       [](Tree& t) {
         // The real home and the symlink to it are both under root, so the snapshot would catch
         // anything written through the symlinked parent.
         fs::rename(t.home, t.root.path() + "/real-home");
         fs::create_symlink(t.root.path() + "/real-home", t.home);
       },
       {}},
      {"missing parent", [](Tree& t) { fs::remove_all(t.home + "/share"); }, {}},
      {"parent is a file",
       [](Tree& t) {
         fs::remove_all(t.home + "/share");
         make_file(t.home + "/share", 0700);
       },
       {}},
      {"\"..\" among the parents", nullptr,
       [](Tree& t) { return t.home + "/share/../share/com.vendelorbix.desktop"; }},
      {"last name is \"..\"", nullptr, [](Tree& t) { return t.home + "/share/.."; }},
      {"relative path", nullptr, [](Tree&) { return std::string("share/app"); }},
      {"bare name", nullptr, [](Tree&) { return std::string("app"); }},
      {"root alone", nullptr, [](Tree&) { return std::string("/"); }},
      {"empty path", nullptr, [](Tree&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    if (c.prepare)
      c.prepare(t);
    // Taken after prepare, so only changes made by the lock call itself count.
    const auto before = snapshot(t.root.path());
    const std::string path = c.path ? c.path(t) : t.folder;
    EXPECT_FALSE(acquire_session_writer_lock_at(path).has_value());
    EXPECT_EQ(snapshot(t.root.path()), before) << "something found was changed or created";
  }
}

TEST(SessionWriterLock, DotsAndRepeatedSeparatorsDoNotCount) {
  Tree t;
  // This is t.folder written with "//", "." and a trailing "/". Such a path must be accepted,
  // unlike the ".." cases above.
  auto lock = acquire_session_writer_lock_at(t.home + "//./share///com.vendelorbix.desktop/");
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(mode_of(t.file), S_IFREG | 0600);
}

// One process holds the lock; a copy running meanwhile gets none, and a copy
// started after the holder ended takes it.
TEST(SessionWriterLock, HeldByAnotherProcessUntilItEnds) {
  Tree t;
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports '1' or '0' through to_parent, then blocks on to_child, so it keeps the lock
  // while the parent tries. _exit skips destructors, so the child never removes the shared temp
  // dir or runs test teardown.
  if (child == 0) {
    auto lock = acquire_session_writer_lock_at(t.folder);
    const char got = lock ? '1' : '0';
    if (::write(to_parent[1], &got, 1) != 1)
      ::_exit(2);
    char go;
    if (::read(to_child[0], &go, 1) != 1)
      ::_exit(3);
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
  EXPECT_EQ(got, '1') << "the first process did not get the lock";
  // The child is still blocked on the pipe and holds the lock, so this attempt must fail.
  EXPECT_FALSE(acquire_session_writer_lock_at(t.folder).has_value());
  EXPECT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child to exit means its descriptors, and with them the lock, are gone before
  // the final attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
    ::close(fd);
  // The handle here is a temporary released at the end of the statement.
  EXPECT_TRUE(acquire_session_writer_lock_at(t.folder).has_value());
}

TEST(SessionWriterLockInHost, SetupTakesTheLockInTheDataFolder) {
  testing::HostApp host;
  const std::string folder = host.root() + "/data/com.vendelorbix.desktop";
  // The expected permission bits are 0700 with the process umask bits removed. Under umask 022 or
  // 077, that still gives 0700.
  EXPECT_EQ(mode_of(folder) & 07777, 0700u & ~current_umask());
  EXPECT_TRUE(S_ISREG(mode_of(folder + "/" + kSessionWriterLockName)));
  // The test also requires that, after setup, the DesktopSecrets state exists and reports itself
  // available.
  auto secrets = host.app().state<desktop_secrets::DesktopSecrets>();
  ASSERT_TRUE(secrets);
  EXPECT_TRUE(secrets->available());
}

}  // namespace
}  // namespace vendelorbix

// Which way each kind of output goes on Unix, one row a kind: what the call
// returns, whether the file that gets the content is a new one or the one
// that was there, and that its folder holds afterwards what it held before
// (the output aside, where the call made it): no new file is left behind,
// and a link, FIFO, device or folder stays what it was. Each row runs
// through both writers. (The kinds that need a fixture of their own, a
// mount, a full disk or a watcher, have tests of their own beside this.)
#include <gtest/gtest.h>

#include "ReplaceTest.h"
#include "TestFiles.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvalen_test::replace;

class OutputKinds : public Replace {};

// Who may lay out a row and make its call.
enum class Needs {
  kAnyone,
  kRoot,       // to give a file to another user, or make a device node
  kPlainUser,  // the call as a user refused what is not theirs
};

struct Kind {
  const char* what;
  Needs needs;
  Laid (*lay_out)(const std::string& folder, const PlainUser& user);
  float result;
  File file;
};

Laid Regular(const std::string& folder, const PlainUser&) {
  WriteBytes(folder + "/out.obj", kPrevious);
  EXPECT_EQ(chmod((folder + "/out.obj").c_str(), 0640), 0);
  return {folder + "/out.obj", {folder + "/out.obj"}, {folder}};
}

// A node of the memory device `minor` (major 1): as root one of the
// test's own, which no mistake can turn into a replacement of the system's;
// anyone else uses /dev's, where they cannot create a file.
Laid Device(const std::string& folder, const char* name, unsigned minor) {
  if (geteuid() != 0)
    return {
        std::string("/dev/") + name, {std::string("/dev/") + name}, {"/dev"}};
  const std::string node = folder + "/" + name;
  EXPECT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)), 0);
  // A folder on a file system that opens no device nodes: no row here.
  const int probe = open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) return {};
  close(probe);
  return {node, {node}, {folder}};
}

// A folder the plain user owns and may not create files in.
Laid Locked(const std::string& folder, const PlainUser& user, bool exists) {
  if (exists) {
    WriteBytes(folder + "/out.obj", kPrevious);
    GiveTo(user, folder + "/out.obj");
  }
  GiveTo(user, folder);
  EXPECT_EQ(chmod(folder.c_str(), 0555), 0);
  return {folder + "/out.obj", {folder + "/out.obj"}, {folder}};
}

const Kind kKinds[] = {
    {"missing", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) -> Laid {
       return {folder + "/out.obj", {folder + "/out.obj"}, {folder}};
     },
     0.0f, File::kCreated},
    {"regular", Needs::kAnyone, Regular, 0.0f, File::kReplaced},
    {"regular, in a sticky folder anyone may write", Needs::kAnyone,
     [](const std::string& folder, const PlainUser& user) -> Laid {
       EXPECT_EQ(chmod(folder.c_str(), 01777), 0);
       return Regular(folder, user);
     },
     0.0f, File::kReplaced},
    {"symbolic link", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) -> Laid {
       fs::create_directories(folder + "/models");
       WriteBytes(folder + "/models/target.obj", kPrevious);
       fs::create_symlink("models/target.obj", folder + "/out.obj");
       return {folder + "/out.obj",
               {folder + "/models/target.obj"},
               {folder, folder + "/models"}};
     },
     0.0f, File::kReplaced},
    {"second hard link", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) -> Laid {
       WriteBytes(folder + "/out.obj", kPrevious);
       fs::create_hard_link(folder + "/out.obj", folder + "/alias.obj");
       return {folder + "/out.obj",
               {folder + "/out.obj", folder + "/alias.obj"},
               {folder}};
     },
     0.0f, File::kKept},
    {"FIFO", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) -> Laid {
       EXPECT_EQ(mkfifo((folder + "/out.fifo").c_str(), 0644), 0);
       return {folder + "/out.fifo", {folder + "/out.fifo"}, {folder}};
     },
     0.0f, File::kKept},
    {"null device", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) {
       return Device(folder, "null", 3);
     },
     0.0f, File::kKept},
    {"full device", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) {
       return Device(folder, "full", 7);
     },
     -2.0f, File::kKept},
    {"folder", Needs::kAnyone,
     [](const std::string& folder, const PlainUser&) -> Laid {
       fs::create_directories(folder + "/out.obj");
       return {folder + "/out.obj",
               {folder + "/out.obj"},
               {folder, folder + "/out.obj"}};
     },
     -2.0f, File::kKept},
    {"read-only, in a folder the user may create files in", Needs::kPlainUser,
     [](const std::string& folder, const PlainUser& user) -> Laid {
       WriteBytes(folder + "/out.obj", kPrevious);
       GiveTo(user, folder + "/out.obj");
       EXPECT_EQ(chmod((folder + "/out.obj").c_str(), 0444), 0);
       GiveTo(user, folder);
       return {folder + "/out.obj", {folder + "/out.obj"}, {folder}};
     },
     -2.0f, File::kKept},
    {"writable, in a folder without write permission", Needs::kPlainUser,
     [](const std::string& folder, const PlainUser& user) {
       return Locked(folder, user, true);
     },
     0.0f, File::kKept},
    {"missing, in a folder without write permission", Needs::kPlainUser,
     [](const std::string& folder, const PlainUser& user) {
       return Locked(folder, user, false);
     },
     -2.0f, File::kNotCreated},
    {"another user's", Needs::kRoot,
     [](const std::string& folder, const PlainUser& user) -> Laid {
       WriteBytes(folder + "/out.obj", kPrevious);
       GiveTo(user, folder + "/out.obj");
       return {folder + "/out.obj", {folder + "/out.obj"}, {folder}};
     },
     0.0f, File::kKept},
};

// What a name was before the call: its kind, file, mode, owner and (for a
// link) where it leads.
struct Before {
  bool exists = false;
  struct stat info {};
  std::string link;
};

Before Examine(const std::string& path) {
  Before before;
  before.exists = lstat(path.c_str(), &before.info) == 0;
  if (before.exists && S_ISLNK(before.info.st_mode))
    before.link = fs::read_symlink(path).string();
  return before;
}

// The call and what it leaves in the store: "" when both are as expected.
std::string Call(const Writer& writer, const std::string& in, const Laid& laid,
                 const Model& model, float expected) {
  const float result = writer.write(in, laid.out);
  if (result != expected)
    return "result " + ResultText(result) + ", not " + ResultText(expected);
  if (result != 0.0f) return CheckStoreHolds(model);
  return inOBJ.empty() ? "" : "the store is not empty";
}

TEST_F(OutputKinds, EachKindGoesItsOwnWayAndLeavesNothingBehind) {
  const Model model = WriteInput();
  const std::string in = Path("in.obj");
  PlainUser user{};
  const bool have_user = FindPlainUser(user);
  std::vector<std::string> not_run;
  int number = 0;
  for (const Writer& writer : kWriters)
    for (const Kind& kind : kKinds) {
      const std::string what = std::string(writer.name) + ", " + kind.what;
      if ((kind.needs == Needs::kRoot && geteuid() != 0) ||
          (kind.needs != Needs::kAnyone && !have_user)) {
        not_run.push_back(what);
        continue;
      }
      const std::string folder = Path("kind" + std::to_string(number++));
      fs::create_directories(folder);
      const Laid laid = kind.lay_out(folder, user);
      if (laid.out.empty()) {
        not_run.push_back(what + " (cannot be laid out here)");
        continue;
      }
      std::map<std::string, Names> listed;
      for (const std::string& watched : laid.folders)
        listed[watched] = Listing(watched);
      std::map<std::string, Before> before;
      for (const std::string& name : laid.names) before[name] = Examine(name);
      const Before out_before = Examine(laid.out);

      // A FIFO's reader takes what it is given; should the call not open
      // the FIFO, the open after it ends the reader's wait.
      std::string received;
      std::thread reader;
      if (S_ISFIFO(out_before.info.st_mode))
        reader = std::thread([&] { received = ReadBytes(laid.out); });
      std::string failure;
      if (kind.needs == Needs::kPlainUser) {
        failure = AsPlainUser(user, in, [&] {
          return Call(writer, in, laid, model, kind.result);
        });
      } else {
        failure = Call(writer, in, laid, model, kind.result);
        inOBJ.clear();
      }
      if (reader.joinable()) {
        const int unblock = open(laid.out.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        reader.join();
        EXPECT_TRUE(received == model.output)
            << what << ": " << received.size() << " bytes";
      }
      chmod(folder.c_str(), 0755);
      if (failure.rfind("skip: ", 0) == 0) {
        not_run.push_back(what + " (" + failure + ")");
        continue;
      }
      EXPECT_EQ(failure, "") << what;

      const std::string& content =
          kind.result == 0.0f ? model.output : kPrevious;
      for (const std::string& name : laid.names) {
        const Before& was = before[name];
        struct stat now {};
        const bool exists = lstat(name.c_str(), &now) == 0;
        EXPECT_EQ(exists, kind.file != File::kNotCreated)
            << what << ": " << name;
        if (!exists || !was.exists) continue;
        EXPECT_EQ(now.st_ino == was.info.st_ino, kind.file == File::kKept)
            << what << ": " << name;
        EXPECT_EQ(now.st_mode, was.info.st_mode) << what << ": " << name;
        EXPECT_EQ(now.st_uid, was.info.st_uid) << what << ": " << name;
        EXPECT_EQ(now.st_gid, was.info.st_gid) << what << ": " << name;
        if (S_ISREG(now.st_mode)) {
          EXPECT_TRUE(Holds(name, content)) << what;
        }
      }
      const Before out_now = Examine(laid.out);
      if (out_before.exists) {
        EXPECT_EQ(out_now.info.st_mode & S_IFMT,
                  out_before.info.st_mode & S_IFMT)
            << what << ": the output is another kind of file now";
        EXPECT_EQ(out_now.link, out_before.link) << what;
      } else if (kind.file == File::kCreated) {
        listed[folder].insert(fs::path(laid.out).filename().string());
        EXPECT_TRUE(Holds(laid.out, model.output)) << what;
      }
      for (const auto& [watched, names] : listed)
        EXPECT_EQ(Listing(watched), names) << what << ": in " << watched;
    }
  const std::size_t rows = std::size(kWriters) * std::size(kKinds);
  if (corvalen_test::ReportRowsNotRun(not_run, rows))
    GTEST_SKIP() << "no row can be run here";
}

}  // namespace

#endif  // __linux__

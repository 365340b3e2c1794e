// Writing the output on Windows: every way of naming the output reaches the
// file the name means, a device is written as open-and-truncate writes it, a
// file is replaced only when it is the one examined, nobody reads the new
// file part way, and a brief holder of the output is waited for.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ReplaceTest.h"
#include "TestFiles.h"
#include "leanobj/file/Output.h"
#include "leanobj/file/OutputPlatform.h"
#include "plugin/Corvalen.h"

namespace {

using namespace corvalen_test::replace;
using corvalen_test::ReadBytes;
using corvalen_test::WriteBytes;
namespace fs = corvalen_test::fs;

class WindowsOutput : public Replace {
 protected:
  float ScaleTo(const std::string& out) {
    return ScaleOBJModel(Path("in.obj").c_str(), kFactor, out.c_str());
  }
};

// The current folder for as long as it lives.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

std::string Forward(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string WithoutDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
}

// The file's index on its volume: a replacement is a file of its own, a
// copy into the output is not.
unsigned long long FileIndex(const std::string& path) {
  const HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return known ? (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                     info.nFileIndexLow
               : 0;
}

// A path of `length` characters to a file in `folder`.
std::string PathOfLength(const std::string& folder, std::size_t length) {
  return folder + "\\" + std::string(length - folder.size() - 1 - 4, 'm') +
         ".obj";
}

// The one file in `folder` that is neither of `known`; "" if there is none.
std::string OtherFile(const fs::path& folder, const Names& known) {
  for (const std::string& name : Listing(folder))
    if (known.count(name) == 0) return (folder / name).string();
  return "";
}

// Which way each kind of output goes, one row a kind: what the call
// returns, whether the file that gets the content is a new one or the one
// that was there, with its attributes, and that its folder holds afterwards
// what it held before (the output aside, where the call made it): no new
// file is left behind, and a link, device or folder stays what it was.
// "the model\n" written to `out`, its new files named "<output>.newN";
// `at_name(n)` (if any) runs as the n-th name is asked, and `meanwhile`
// (if any) as the model is made: what another program does then.
leanobj::Outcome WriteNamingNewFiles(
    const std::string& out, const std::function<void(std::size_t)>& at_name,
    std::function<void()> meanwhile = nullptr) {
  ChosenNewFileNames names(
      [&](const std::string& name, std::size_t, std::size_t n) {
        if (at_name) at_name(n);
        return name + ".new" + std::to_string(n);
      });
  SourceWithMeanwhile source("the model\n", std::move(meanwhile));
  leanobj::OutputOptions options;
  options.new_file_names = &names;
  return leanobj::WriteOutput(out.c_str(), source, options);
}

TEST_F(WindowsOutput, EachKindGoesItsOwnWayAndLeavesNothingBehind) {
  const Model model = WriteInput();
  struct Kind {
    const char* what;
    Laid (*lay_out)(const std::string& folder);  // out "": not here
    float result;
    File file;
  };
  const Kind kinds[] = {
      {"missing",
       [](const std::string& folder) -> Laid {
         return {folder + "\\out.obj", {folder + "\\out.obj"}, {folder}};
       },
       0.0f, File::kCreated},
      {"regular, hidden and archived",
       [](const std::string& folder) -> Laid {
         const std::string out = folder + "\\out.obj";
         WriteBytes(out, kPrevious);
         EXPECT_TRUE(SetFileAttributesA(
             out.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
         return {out, {out}, {folder}};
       },
       0.0f, File::kReplaced},
      {"read-only",
       [](const std::string& folder) -> Laid {
         const std::string out = folder + "\\out.obj";
         WriteBytes(out, kPrevious);
         EXPECT_TRUE(SetFileAttributesA(out.c_str(), FILE_ATTRIBUTE_READONLY));
         return {out, {out}, {folder}};
       },
       -2.0f, File::kKept},
      {"symbolic link",
       [](const std::string& folder) -> Laid {
         const std::string target = folder + "\\target.obj",
                           link = folder + "\\out.obj";
         WriteBytes(target, kPrevious);
         // Wine's CreateSymbolicLinkA reports success and makes nothing.
         if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), 0) ||
             GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES)
           return {};
         return {link, {target}, {folder}};
       },
       0.0f, File::kReplaced},
      {"second hard link",
       [](const std::string& folder) -> Laid {
         const std::string out = folder + "\\out.obj",
                           alias = folder + "\\alias.obj";
         WriteBytes(out, kPrevious);
         EXPECT_TRUE(CreateHardLinkA(alias.c_str(), out.c_str(), nullptr));
         return {out, {out, alias}, {folder}};
       },
       0.0f, File::kKept},
      {"the null device",
       [](const std::string& folder) -> Laid {
         return {folder + "\\NUL", {}, {folder}};
       },
       0.0f, File::kKept},
      {"folder",
       [](const std::string& folder) -> Laid {
         const std::string out = folder + "\\out.obj";
         fs::create_directories(out);
         return {out, {out}, {folder, out}};
       },
       -2.0f, File::kKept},
  };
  std::string not_run;
  int number = 0;
  for (const Kind& kind : kinds) {
    const std::string folder = Path("kind" + std::to_string(number++));
    fs::create_directories(folder);
    const Laid laid = kind.lay_out(folder);
    if (laid.out.empty()) {
      not_run += std::string("\n  ") + kind.what;
      continue;
    }
    std::vector<Names> listed;
    for (const std::string& watched : laid.folders)
      listed.push_back(Listing(watched));
    std::vector<unsigned long long> indexes;
    std::vector<DWORD> attributes;
    for (const std::string& name : laid.names) {
      indexes.push_back(FileIndex(name));
      attributes.push_back(GetFileAttributesA(name.c_str()));
    }
    const DWORD out_attributes = GetFileAttributesA(laid.out.c_str());

    EXPECT_EQ(ScaleTo(laid.out), kind.result) << kind.what;

    if (kind.file != File::kCreated) {
      EXPECT_EQ(GetFileAttributesA(laid.out.c_str()), out_attributes)
          << kind.what << ": the output is another kind of file now";
    }
    const std::string& content = kind.result == 0.0f ? model.output : kPrevious;
    for (std::size_t i = 0; i < laid.names.size(); ++i) {
      const std::string& name = laid.names[i];
      if (kind.file == File::kCreated) {
        EXPECT_TRUE(Holds(name, model.output)) << kind.what;
        continue;
      }
      EXPECT_EQ(GetFileAttributesA(name.c_str()), attributes[i])
          << kind.what << ": " << name;
      EXPECT_EQ(FileIndex(name) == indexes[i], kind.file == File::kKept)
          << kind.what << ": " << name;
      if (fs::is_regular_file(name)) {
        EXPECT_TRUE(Holds(name, content)) << kind.what;
      }
    }
    for (const std::string& name : laid.names)
      SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (kind.file == File::kCreated)
      listed.front().insert(fs::path(laid.out).filename().string());
    for (std::size_t i = 0; i < laid.folders.size(); ++i)
      EXPECT_EQ(Listing(laid.folders[i]), listed[i])
          << kind.what << ": in " << laid.folders[i];
  }
  // A system that makes no links (Wine) still has every other row checked:
  // said, not skipped.
  if (!not_run.empty()) {
    RecordProperty("rows_not_made", not_run);
    std::printf("rows not made here:%s\n", not_run.c_str());
  }
}

// Relative paths, forward slashes and paths without a drive name the same
// file as its full path does: a new output is created, an existing one is
// replaced, and nothing is left beside either.
TEST_F(WindowsOutput, OutputNamedByAnyFormOfPathIsCreatedThenReplaced) {
  const Model model = WriteInput();
  fs::create_directories(Path("sub"));
  const std::string full = Path("out.obj");
  const std::string in_sub = Path("sub\\out.obj");
  struct Case {
    const char* what;
    const char* from;  // the current folder, within the scratch folder
    std::string out;
    std::string file;  // the file that is meant
  };
  const Case cases[] = {
      {"relative", "", "out.obj", full},
      {"dot", "", ".\\out.obj", full},
      {"dot, forward", "", "./out.obj", full},
      {"into a folder, forward", "", "sub/out.obj", in_sub},
      {"into a folder", "", "sub\\out.obj", in_sub},
      {"up, forward", "sub", "../out.obj", full},
      {"the drive's current folder", "", full.substr(0, 2) + "out.obj", full},
      {"full, forward", "", Forward(full), full},
      {"rooted without a drive, forward", "", Forward(WithoutDrive(full)),
       full},
      {"rooted without a drive", "", WithoutDrive(full), full},
  };
  for (const Case& c : cases) {
    const InFolder here(dir_ / c.from);
    for (const bool exists : {false, true}) {
      if (exists)
        WriteBytes(c.file, kPrevious);
      else
        fs::remove(c.file);
      EXPECT_EQ(ScaleTo(c.out), 0.0f)
          << c.what << (exists ? ", existing" : ", new") << ": " << c.out;
      EXPECT_TRUE(Holds(c.file, model.output)) << c.what;
    }
    fs::remove(c.file);
    EXPECT_EQ(Listing(dir_), (Names{"in.obj", "sub"})) << c.what;
    EXPECT_EQ(Listing(dir_ / "sub"), Names{}) << c.what;
  }
}

// A model whose path is beyond the longest path, rescaled onto itself, is
// read whole before the file is written in place.
TEST_F(WindowsOutput, ModelBeyondTheLongestPathRescaledOntoItselfIsKept) {
  const Model model = GenerateModel(64 << 10);
  const std::string folder = Path("deep");
  fs::create_directories(folder);
  const std::string path = PathOfLength(folder, 269);
  ASSERT_EQ(path.size(), 269u);
  WriteBytes(path, model.input);
  ASSERT_EQ(ReadBytes(path), model.input) << "no file at a path this long";
  EXPECT_EQ(ScaleOBJModel(path.c_str(), kFactor, path.c_str()), 0.0f);
  EXPECT_TRUE(Holds(path, model.output));
  EXPECT_EQ(Listing(folder).size(), 1u) << "a file was left behind";
}

// Run by windows_full_disk_test.sh under a file size limit, beyond which
// Wine's writes and SetEndOfFile fail as they do on a full disk. An output
// written in place (beyond the longest path, or with a second name) is
// refused before its first byte is written, and one this call created is
// removed; a replaced output keeps its old file.
TEST_F(WindowsOutput, DISABLED_FullDiskLeavesEveryOutputAsItWas) {
  const char* limit_text = std::getenv("CORVALEN_FILE_SIZE_LIMIT");
  ASSERT_NE(limit_text, nullptr) << "run by windows_full_disk_test.sh";
  const std::size_t limit = std::stoul(limit_text);
  const Model model = GenerateModel(limit - limit / 16);
  ASSERT_LT(model.input.size(), limit);
  ASSERT_GT(model.output.size(), limit) << "the model must not fit";
  WriteBytes(Path("in.obj"), model.input);
  fs::create_directories(Path("deep"));
  WriteBytes(Path("linked.obj"), kPrevious);
  fs::create_hard_link(Path("linked.obj"), Path("alias.obj"));
  const Names kept = Listing(dir_);
  struct Case {
    const char* what;
    std::string out;
    bool exists;
  };
  const std::string long_path = PathOfLength(Path("deep"), 269);
  const Case cases[] = {
      {"beyond the longest path, new", long_path, false},
      {"beyond the longest path, existing", long_path, true},
      {"second name", Path("alias.obj"), true},
      {"replaced, new", Path("out.obj"), false},
      {"replaced, existing", Path("out.obj"), true},
  };
  for (const Case& c : cases) {
    if (c.exists) WriteBytes(c.out, kPrevious);
    EXPECT_EQ(ScaleTo(c.out), -2.0f) << c.what;
    if (c.exists)
      EXPECT_TRUE(Holds(c.out, kPrevious)) << c.what;
    else
      EXPECT_FALSE(fs::exists(c.out)) << c.what << ": a file was left behind";
    if (c.out != Path("alias.obj")) fs::remove(c.out);
    EXPECT_EQ(Listing(Path("deep")), Names{}) << c.what;
    EXPECT_EQ(Listing(dir_), kept) << c.what;
  }
  EXPECT_TRUE(Holds(Path("linked.obj"), kPrevious));
}

// A file that another program puts at a new output's path while the new
// file is written is that program's: it is not replaced, the call fails and
// its new file is removed.
TEST_F(WindowsOutput, FileThatAppearsAtANewOutputsPathMeanwhileIsKept) {
  const std::string out = Path("out.obj"), theirs = "another program's\n";
  SourceWithMeanwhile source("the model\n", [&] { WriteBytes(out, theirs); });
  EXPECT_EQ(
      leanobj::WriteOutput(out.c_str(), source, leanobj::OutputOptions()).step,
      leanobj::Step::kRename);
  EXPECT_TRUE(Holds(out, theirs));
  EXPECT_EQ(Listing(dir_), (Names{"out.obj"}));
}

// While the new file is written nobody else can open it, whatever the
// folder lets them do: no one reads a model part way.
TEST_F(WindowsOutput, NewFileIsOpenToNobodyWhileItIsWritten) {
  const std::string out = Path("out.obj");
  for (const bool exists : {false, true}) {
    if (exists) WriteBytes(out, kPrevious);
    std::string new_file;
    DWORD error = ERROR_SUCCESS;
    SourceWithMeanwhile source("the model\n", [&] {
      new_file = OtherFile(dir_, Names{"out.obj"});
      const HANDLE opened =
          CreateFileA(new_file.c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      error = opened == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    });
    EXPECT_TRUE(
        leanobj::WriteOutput(out.c_str(), source, leanobj::OutputOptions())
            .done());
    EXPECT_NE(new_file, "") << "no new file beside the output";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION))
        << (exists ? "existing" : "new") << " output";
    EXPECT_TRUE(Holds(out, "the model\n"));
  }
}

// Device names, in a folder or not and in any case, are the device: they
// get the bytes as open-and-truncate gives them, and no file is made.
TEST_F(WindowsOutput, DeviceNamesAsTheOutputAreWrittenAsOpenAndTruncate) {
  WriteInput();
  fs::create_directories(Path("sub"));
  const InFolder here(dir_);
  for (const char* device : {"NUL", "nul", "sub\\NUL", "sub/nul"})
    EXPECT_EQ(ScaleTo(device), 0.0f) << device;
  EXPECT_EQ(Listing(dir_), (Names{"in.obj", "sub"}));
  EXPECT_EQ(Listing(dir_ / "sub"), Names{});
}

// A program that holds the output briefly without sharing its deletion (a
// virus scanner, the indexer) is waited for: once it lets go the output is
// replaced. One that holds on gets the content copied into the file it
// holds.
TEST_F(WindowsOutput, BriefHolderOfTheOutputIsWaitedFor) {
  const Model model = WriteInput();
  const std::string out = Path("out.obj");
  struct Case {
    const char* what;
    bool lets_go;  // half a second into the call
  };
  for (const Case& c : {Case{"lets go", true}, Case{"holds on", false}}) {
    WriteBytes(out, kPrevious);
    const unsigned long long before = FileIndex(out);
    const HANDLE held = CreateFileA(
        out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread holder([&] {
      if (!c.lets_go) return;
      Sleep(500);
      CloseHandle(held);
    });
    const float result = ScaleTo(out);
    holder.join();
    if (!c.lets_go) CloseHandle(held);
    EXPECT_EQ(result, 0.0f) << c.what;
    EXPECT_TRUE(Holds(out, model.output)) << c.what;
    EXPECT_EQ(FileIndex(out) != before, c.lets_go)
        << c.what << ": " << (c.lets_go ? "copied in" : "replaced");
    EXPECT_EQ(Listing(dir_), (Names{"in.obj", "out.obj"})) << c.what;
  }
}

// What another program puts at the output's name after it was examined is
// that program's: the call fails with EEXIST, the file it put there is kept
// byte for byte, and the old output where that program moved it. One row
// for each moment: a file made at a new output's path, and the output swapped
// while the model is made or while the replacement's backup is named; and
// an output written in place (a second name) swapped while it is made.
TEST_F(WindowsOutput, WhatIsSwappedInAfterTheExaminationIsKept) {
  const std::string out = Path("out.obj"), moved = Path("moved.obj"),
                    alias = Path("alias.obj");
  const std::string theirs = "another program's\n";
  const auto swap = [&] {
    if (fs::exists(out)) fs::rename(out, moved);
    WriteBytes(out, theirs);
  };
  enum class When { kModelMade, kBackupNamed };
  struct Case {
    const char* what;
    bool exists;
    bool linked;  // a second name: written in place
    When when;
  };
  const Case cases[] = {
      {"new output, a file made while the model is made", false, false,
       When::kModelMade},
      {"existing output, swapped while the model is made", true, false,
       When::kModelMade},
      {"existing output, swapped while the backup is named", true, false,
       When::kBackupNamed},
      {"second name, swapped while the model is made", true, true,
       When::kModelMade},
  };
  for (const Case& c : cases) {
    if (c.exists) WriteBytes(out, kPrevious);
    if (c.linked) fs::create_hard_link(out, alias);
    const leanobj::Outcome outcome = WriteNamingNewFiles(
        out,
        [&](std::size_t n) {
          if (n == 1 && c.when == When::kBackupNamed) swap();
        },
        [&] {
          if (c.when == When::kModelMade) swap();
        });
    EXPECT_FALSE(outcome.done()) << c.what;
    EXPECT_EQ(outcome.error, EEXIST) << c.what;
    EXPECT_TRUE(Holds(out, theirs)) << c.what;
    Names left{"out.obj"};
    if (c.exists) {
      EXPECT_TRUE(Holds(moved, kPrevious)) << c.what;
      left.insert("moved.obj");
    }
    if (c.linked) {
      EXPECT_TRUE(Holds(alias, kPrevious)) << c.what;
      left.insert("alias.obj");
    }
    EXPECT_EQ(Listing(dir_), left) << c.what;
    for (const std::string& name : {out, moved, alias}) fs::remove(name);
  }
}

// A named pipe as the output is written as the bytes are made, however
// often the output is opened to be examined: the reader gets the whole model.
TEST_F(WindowsOutput, NamedPipeOutputIsWritten) {
  const Model model = WriteInput();
  const std::string pipe = "\\\\.\\pipe\\corvalen-test-" +
                           std::to_string(GetCurrentProcessId());
  // Instances enough for every open of the call; each is read to its end.
  constexpr std::size_t kInstances = 4;
  std::vector<HANDLE> instances;
  for (std::size_t i = 0; i < kInstances; ++i) {
    const HANDLE instance = CreateNamedPipeA(
        pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
        static_cast<DWORD>(kInstances), 0, 1 << 16, 0, nullptr);
    ASSERT_NE(instance, INVALID_HANDLE_VALUE);
    instances.push_back(instance);
  }
  std::vector<std::string> got(kInstances);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kInstances; ++i)
    readers.emplace_back([&, i] {
      if (!ConnectNamedPipe(instances[i], nullptr) &&
          GetLastError() != ERROR_PIPE_CONNECTED)
        return;
      char buffer[1 << 16];
      DWORD read = 0;
      while (ReadFile(instances[i], buffer, sizeof buffer, &read, nullptr) &&
             read != 0)
        got[i].append(buffer, read);
    });
  const float result = ScaleTo(pipe);
  // The instances the call did not open are opened and let go here, so
  // that every reader ends.
  for (std::size_t i = 0; i < kInstances; ++i) {
    const HANDLE client =
        CreateFileA(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  }
  for (std::thread& reader : readers) reader.join();
  for (const HANDLE instance : instances) CloseHandle(instance);
  EXPECT_EQ(result, 0.0f);
  std::string all;
  for (const std::string& part : got) all += part;
  EXPECT_EQ(all, model.output);
}

// The longest name a new file beside the output is asked for leaves its
// path exactly at the longest the system's file calls take: a name of that
// length is made and the output replaced, where one byte more would not be.
TEST_F(WindowsOutput, RoomForANewFilesNameIsExactAtTheEdge) {
  const std::string folder = Path("edge");
  fs::create_directories(folder);
  const std::string out = folder + "\\out.obj";
  const std::size_t longest = MAX_PATH - 1 - (folder.size() + 1);
  for (const bool exists : {false, true}) {
    if (exists) WriteBytes(out, kPrevious);
    SourceWithMeanwhile source("the model\n");
    ChosenNewFileNames names(
        [&](const std::string&, std::size_t room, std::size_t n) {
          return std::string(room - 1, 'n') + std::to_string(n % 10);
        });
    leanobj::OutputOptions options;
    options.new_file_names = &names;
    EXPECT_TRUE(leanobj::WriteOutput(out.c_str(), source, options).done())
        << (exists ? "existing" : "new");
    ASSERT_FALSE(names.asked.empty());
    for (const std::size_t asked : names.asked)
      EXPECT_EQ(asked, longest) << (exists ? "existing" : "new");
    EXPECT_TRUE(Holds(out, "the model\n"));
    EXPECT_EQ(Listing(folder), (Names{"out.obj"}));
  }
}

// The bytes of the file at `path`, a name in the ANSI code page; "" when
// it cannot be read.
std::string ReadAnsi(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

// The names in `folder` (ANSI), "." and ".." aside.
std::set<std::string> AnsiListing(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.insert(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// Under the Japanese ANSI code page (932) the second byte of a character
// may be 0x5C, the byte of "\" (as in 表, 0x95 0x5C, and ソ, 0x83 0x5C): the
// system takes such a name whole, and so does the writer, in the output's
// name and in its folder's, and a new file's name never keeps half a
// character. Skipped only under another code page; windows_code_page_test.sh
// runs it under 932 and sets CORVALEN_CODE_PAGE, which makes any other
// code page a failure.
TEST_F(WindowsOutput, NamesWithABackslashByteInsideACharacterAreTakenWhole) {
  const char* wanted = std::getenv("CORVALEN_CODE_PAGE");
  if (wanted != nullptr)
    ASSERT_EQ(GetACP(), std::stoul(wanted)) << "not the code page asked for";
  else if (GetACP() != 932)
    GTEST_SKIP() << "the names are code page 932's; this is " << GetACP();
  const Model model = WriteInput();
  const std::string hyo = "\x95\x5C", men = "\x96\xCA",
                    sofa = "\x83\x5C\x83\x74\x83\x40";
  const std::string base = dir_.string() + "\\";
  ASSERT_TRUE(CreateDirectoryA((base + sofa).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((base + hyo).c_str(), nullptr));
  struct Case {
    const char* what;
    std::string folder;  // within the scratch folder; "" for itself
    std::string name;
  };
  const Case cases[] = {
      {"a name ending in 0x5C", "", "model" + hyo},
      {"a name with 0x5C inside", "", hyo + men + ".obj"},
      {"a folder beginning with 0x5C", sofa, hyo + men + ".obj"},
      {"a folder ending in 0x5C", hyo, "model.obj"},
      {"both", sofa, "model" + hyo},
  };
  for (const Case& c : cases) {
    const std::string folder =
        c.folder.empty() ? dir_.string() : base + c.folder;
    const std::string out = folder + "\\" + c.name;
    std::set<std::string> listed = AnsiListing(folder);
    listed.insert(c.name);
    for (const bool exists : {false, true}) {
      if (exists) {
        std::FILE* old = std::fopen(out.c_str(), "wb");
        ASSERT_NE(old, nullptr) << c.what;
        std::fputs(kPrevious.c_str(), old);
        std::fclose(old);
      }
      EXPECT_EQ(ScaleTo(out), 0.0f)
          << c.what << (exists ? ", existing" : ", new");
      EXPECT_TRUE(ReadAnsi(out) == model.output) << c.what << ": not the model";
      EXPECT_EQ(AnsiListing(folder), listed) << c.what;
    }
    DeleteFileA(out.c_str());
  }
  // A new file's name keeps whole characters of the output's: room for
  // three bytes of 表表 keeps one 表, not 表 and half of the next.
  using leanobj::output::NewFileName;
  const std::size_t added = NewFileName("a", 1000).size() - 1;
  const std::string made = NewFileName(hyo + hyo, added + 3);
  EXPECT_EQ(made.substr(0, 3), hyo + ".") << made;
}

// Run by windows_closed_folder_test.sh, which lays out out.obj in the folder
// it names and then makes the folder immutable: no file can be created
// there (ERROR_ACCESS_DENIED) while out.obj may still be written. The
// output is written in place and the folder keeps only it; a new output
// there cannot be made.
TEST_F(WindowsOutput, DISABLED_FolderThatTakesNoNewFileWritesTheOutputInPlace) {
  const char* folder = std::getenv("CORVALEN_CLOSED_FOLDER");
  ASSERT_NE(folder, nullptr) << "run by windows_closed_folder_test.sh";
  const Model model = WriteInput();
  const std::string out = std::string(folder) + "\\out.obj";
  const unsigned long long before = FileIndex(out);
  ASSERT_NE(before, 0u) << "no out.obj in " << folder;
  EXPECT_EQ(ScaleTo(out), 0.0f);
  EXPECT_TRUE(Holds(out, model.output));
  EXPECT_EQ(FileIndex(out), before) << "not written in place";
  EXPECT_EQ(ScaleTo(std::string(folder) + "\\new.obj"), -2.0f);
  EXPECT_EQ(Listing(folder), (Names{"out.obj"}));
}

// Run by windows_full_disk_test.sh with CORVALEN_TEMP_FOLDER, a folder of
// 16 MiB of its own for the temporary files (a tmpfs), given as TMP: the
// held output's temporary file full at its last write and at its first.
// What it does not take is held in memory, and an output written in place
// (a second name) gets the whole model.
TEST_F(WindowsOutput, DISABLED_FullTemporaryFolderLeavesTheRestInMemory) {
  const char* folder = std::getenv("CORVALEN_TEMP_FOLDER");
  ASSERT_NE(folder, nullptr) << "run by windows_full_disk_test.sh";
  std::string temp = std::string("Z:") + folder;
  for (char& c : temp)
    if (c == '/') c = '\\';
  ASSERT_NE(SetEnvironmentVariableA("TMP", temp.c_str()), 0);
  const std::size_t capacity = std::size_t(16) << 20, page = 4096;
  const Model model = GenerateModel(std::size_t(11) << 20);
  const std::size_t spilled =
      model.output.size() - leanobj::HeldOutput::kInMemory;
  ASSERT_LT(spilled, capacity);
  WriteBytes(Path("in.obj"), model.input);
  for (const bool at_first : {false, true}) {
    const char* what = at_first ? "full at its first write" : "at its last";
    // What is left of the folder: nothing, or a page short of the spill.
    const std::size_t room = at_first ? 0 : (spilled - 1) / page * page;
    const std::string filler = temp + "\\filler";
    WriteBytes(filler, std::string(capacity - room, 'f'));
    ASSERT_EQ(fs::file_size(filler), capacity - room) << what;
    WriteBytes(Path("out.obj"), kPrevious);
    fs::remove(Path("alias.obj"));
    fs::create_hard_link(Path("out.obj"), Path("alias.obj"));
    EXPECT_EQ(ScaleTo(Path("alias.obj")), 0.0f) << what;
    EXPECT_TRUE(Holds(Path("out.obj"), model.output)) << what;
    EXPECT_EQ(Listing(temp), (Names{"filler"})) << what;
    fs::remove(filler);
  }
}

// The new file is closed before it takes the output's place, and others may
// open it then: another program's file put at its name meanwhile (here while
// the backup is named) is theirs. It is neither made the output nor
// removed, the old output stays, and the call says EEXIST.
TEST_F(WindowsOutput, FileSwappedInAtTheNewFilesNameIsNeverMadeTheOutput) {
  const std::string out = Path("out.obj"), moved = Path("moved.obj");
  const std::string theirs = "another program's\n";
  WriteBytes(out, kPrevious);
  const leanobj::Outcome outcome = WriteNamingNewFiles(out, [&](std::size_t n) {
    if (n == 1) {
      fs::rename(out + ".new0", moved);
      WriteBytes(out + ".new0", theirs);
    }
  });
  EXPECT_FALSE(outcome.done());
  EXPECT_EQ(outcome.error, EEXIST);
  EXPECT_TRUE(Holds(out, kPrevious));
  EXPECT_TRUE(Holds(Path("out.obj.new0"), theirs));
  EXPECT_EQ(Listing(dir_), (Names{"out.obj", "out.obj.new0", "moved.obj"}));
}

// What another program puts at the output's name just before the
// replacement, one row a kind the replacement cannot move or that holds it
// off: it is kept, and the call says EEXIST, not why it could not move.
TEST_F(WindowsOutput, WhatTheReplacementCannotMoveIsKeptWithEEXIST) {
  const std::string out = Path("out.obj"), moved = Path("moved.obj");
  const std::string theirs = "another program's\n";
  enum class Kind { kFolder, kHeldAgainstDeletion, kReadOnly };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {
      {"a folder", Kind::kFolder},
      {"a file held without sharing its deletion", Kind::kHeldAgainstDeletion},
      {"a read-only file", Kind::kReadOnly},
  };
  for (const auto& c : cases) {
    WriteBytes(out, kPrevious);
    HANDLE held = INVALID_HANDLE_VALUE;
    const leanobj::Outcome outcome = WriteNamingNewFiles(out, [&](std::size_t n) {
          if (n == 1) {
            fs::rename(out, moved);
            if (c.kind == Kind::kFolder) {
              fs::create_directory(out);
            } else {
              WriteBytes(out, theirs);
            }
            if (c.kind == Kind::kHeldAgainstDeletion)
              held = CreateFileA(out.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            if (c.kind == Kind::kReadOnly)
              SetFileAttributesA(out.c_str(), FILE_ATTRIBUTE_READONLY);
          }
        });
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_FALSE(outcome.done()) << c.what;
    EXPECT_EQ(outcome.error, EEXIST) << c.what;
    if (c.kind == Kind::kFolder)
      EXPECT_TRUE(fs::is_directory(out)) << c.what;
    else
      EXPECT_TRUE(Holds(out, theirs)) << c.what;
    EXPECT_TRUE(Holds(moved, kPrevious)) << c.what;
    EXPECT_EQ(Listing(dir_), (Names{"out.obj", "moved.obj"})) << c.what;
    SetFileAttributesA(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(out);
    fs::remove(moved);
  }
}

// Another program's file put at the backup's name once this call took it
// (here while a holder of the output keeps the replacement waiting) is
// theirs: never replaced by the old output, never removed. Where the holder
// lets go the call says EEXIST and the output is as it was; where it holds
// on the model is copied in.
TEST_F(WindowsOutput, FileSwappedInAtTheBackupsNameIsKept) {
  const std::string out = Path("out.obj"), backup = Path("out.obj.new1"),
                    made = Path("theirs.obj");
  const std::string theirs = "another program's\n";
  for (const bool lets_go : {true, false}) {
    const char* what = lets_go ? "the holder lets go" : "the holder holds on";
    WriteBytes(out, kPrevious);
    // Moved in, not made in the empty file's place: a file made at once
    // after a removal may get the removed one's index (Wine's inode).
    WriteBytes(made, theirs);
    const HANDLE held = CreateFileA(
        out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread other([&] {
      // Once the call has made the empty file and let it go.
      while (DeleteFileA(backup.c_str()) == 0) Sleep(1);
      MoveFileA(made.c_str(), backup.c_str());
      if (lets_go) CloseHandle(held);
    });
    const leanobj::Outcome outcome = WriteNamingNewFiles(out, nullptr);
    other.join();
    if (!lets_go) CloseHandle(held);
    EXPECT_EQ(outcome.done(), !lets_go) << what;
    EXPECT_EQ(outcome.error, lets_go ? EEXIST : 0) << what;
    EXPECT_TRUE(Holds(out, lets_go ? kPrevious : "the model\n")) << what;
    EXPECT_TRUE(Holds(backup, theirs)) << what;
    EXPECT_EQ(Listing(dir_), (Names{"out.obj", "out.obj.new1"})) << what;
    for (const std::string& name : {out, backup}) fs::remove(name);
  }
}

// An output written in place (a second name) swapped, while the model is
// made, for what cannot be opened for writing: another program's folder,
// or a file it holds without sharing. The call says EEXIST, not why that
// one cannot be opened, and every file stays as it was.
TEST_F(WindowsOutput, InPlaceOutputSwappedForWhatCannotBeOpenedIsEEXIST) {
  const std::string out = Path("out.obj"), moved = Path("moved.obj"),
                    alias = Path("alias.obj");
  const std::string theirs = "another program's\n";
  for (const bool folder : {true, false}) {
    const char* what = folder ? "a folder" : "a file held without sharing";
    WriteBytes(out, kPrevious);
    fs::create_hard_link(out, alias);
    HANDLE held = INVALID_HANDLE_VALUE;
    SourceWithMeanwhile source("the model\n", [&] {
      fs::rename(out, moved);
      if (folder) {
        fs::create_directory(out);
        return;
      }
      WriteBytes(out, theirs);
      held = CreateFileA(out.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    });
    const leanobj::Outcome outcome =
        leanobj::WriteOutput(out.c_str(), source, leanobj::OutputOptions());
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_FALSE(outcome.done()) << what;
    EXPECT_EQ(outcome.error, EEXIST) << what;
    EXPECT_TRUE(folder ? fs::is_directory(out) : Holds(out, theirs)) << what;
    EXPECT_TRUE(Holds(moved, kPrevious)) << what;
    EXPECT_TRUE(Holds(alias, kPrevious)) << what;
    EXPECT_EQ(Listing(dir_), (Names{"out.obj", "moved.obj", "alias.obj"}))
        << what;
    for (const std::string& name : {out, moved, alias}) fs::remove_all(name);
  }
}

}  // namespace

#endif  // _WIN32

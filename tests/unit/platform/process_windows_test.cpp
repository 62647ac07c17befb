#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/temp_folder.h"
#include "platform/command_line_windows.h"
#include "platform/processes.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test child (tests/fakes/child_program) doing the steps given.
ProcessSpec child(std::vector<std::string> steps) {
  return {MIRTAL_TEST_CHILD, std::move(steps), {}, {}, {}};
}

std::string run(const ProcessSpec& spec) {
  auto r = runCommand(spec, Context().withTimeout(60s));
  EXPECT_TRUE(r) << r.error().text();
  return r ? r->output : "";
}

std::string readAll(OutputPipe& out) {
  std::string text;
  std::array<char, 3> chunk;  // smaller than the output, so that it takes several reads
  while (std::size_t n = out.read(chunk)) text.append(chunk.data(), n);
  return text;
}

std::string contentOf(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

// Arguments the quoting must carry through unchanged: blanks, quotes, backslashes before a
// quote or at the end, an empty one, and text beyond ASCII.
const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "two words",
    "",
    "quote\"inside",
    "trailing\\",
    "trailing space\\",
    "a\\\\b",
    "a\\\\\"b c",
    "\\\\server\\share\\",
    "tab\there",
    "\"",
    "кириллица и пробел",
    "%PATH% & ^ | < >",
};

TEST(CommandLine, ReadsBackAsTheArguments) {
  std::wstring line = commandLine(L"C:\\Program Files\\x.exe", kAwkwardArguments).value();
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(utf8FromWide(argv[i]).value());
  LocalFree(argv);
  ASSERT_EQ(back.size(), kAwkwardArguments.size() + 1);
  EXPECT_EQ(back[0], "C:\\Program Files\\x.exe");
  EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), kAwkwardArguments);
  EXPECT_EQ(quotedArgument(L"plain"), L"plain") << "no quotes where none are needed";
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> steps{"args"};
  steps.insert(steps.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  std::string expected;
  for (const auto& a : kAwkwardArguments) expected += a + "\n";
  EXPECT_EQ(run(child(steps)), expected);
}

TEST(Process, ExitCodesAndKillAreReported) {
  auto p = Process::start(child({"exit", "3"}));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->wait().text(), "exit status 3");
  EXPECT_EQ(ExitStatus{static_cast<int>(0xC0000005)}.text(), "exit status 0xc0000005");

  for (auto end : {&Process::kill, &Process::terminate}) {
    auto sleeper = Process::start(child({"sleep"}));
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(sleeper->waitFor(10ms));
    std::thread waiter([&] { EXPECT_EQ(sleeper->wait().text(), "exit status 1"); });
    ((*sleeper).*end)();  // from another thread than the one waiting
    waiter.join();
  }
}

TEST(Process, DestroyingARunningProcessEndsIt) {
  int pid = 0;
  {
    auto sleeper = Process::start(child({"sleep"}));
    ASSERT_TRUE(sleeper);
    pid = sleeper->pid();
  }
  UniqueHandle gone(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  EXPECT_TRUE(!gone || signalledWithin(gone.get(), 0ms)) << "the child outlived its Process";
}

TEST(Process, EnvironmentIsOursWithTheSpecsEntries) {
  ProcessSpec spec = child({"env", "MIRTAL_EXTRA", "env", "PATH", "env", "SystemRoot"});
  // Variable names are compared without regard to case: "path" replaces our PATH, once.
  spec.environment = {{"MIRTAL_EXTRA", "from spec ✓"}, {"path", "C:\\only"}};
  std::string said = run(spec);
  wchar_t root[MAX_PATH];
  std::string ourRoot = utf8FromWide({root, GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH)}).value();
  EXPECT_EQ(said, "MIRTAL_EXTRA=from spec ✓\nPATH=C:\\only\nSystemRoot=" + ourRoot + "\n");
}

TEST(Process, WorkingFolderIsTheSpecs) {
  testing::TempFolder folder;
  fs::create_directory(folder / "папка с пробелом");
  ProcessSpec spec = child({"cwd"});
  spec.workingDir = folder / "папка с пробелом";
  EXPECT_EQ(run(spec), utf8FromPath(*spec.workingDir) + "\n");
}

TEST(Process, OutputIsAppendedToTheFileAndNoHandleOfOursLeaks) {
  testing::TempFolder folder;
  std::ofstream(folder / "log", std::ios::binary) << "before\n";
  // Inheritable on purpose: only the handles the launcher names may reach the child.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ProcessSpec spec =
      child({"out", "out", "err", "err", "inherited", std::to_string(handleValue(event.get()))});
  spec.output = folder / "log";
  for (int round = 0; round < 2; ++round) {
    auto p = Process::start(spec);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->wait().success());
  }
  EXPECT_EQ(contentOf(folder / "log"), "before\nout\nerr\nnot inherited\nout\nerr\nnot inherited\n");
}

TEST(Process, OutputGoesIntoThePipe) {
  ProcessSpec spec = child({"out", "out", "empty-write", "err", "err"});
  spec.output = PipeOutput{};
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  OutputPipe out = p->takeOutput();
  EXPECT_EQ(readAll(out), "out\nerr\n") << "an empty write is not the end";
  EXPECT_TRUE(p->wait().success());

  OutputPipe none = Process::start(child({"out", "lost"}))->takeOutput();
  EXPECT_EQ(readAll(none), "") << "discarded output has no pipe";
}

TEST(Process, StopEndsAReadThatWaits) {
  ProcessSpec spec = child({"out", "first", "sleep"});
  spec.output = PipeOutput{};
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  OutputPipe out = p->takeOutput();
  std::string first;
  std::array<char, 64> chunk;
  while (first.size() < 6) first.append(chunk.data(), out.read(chunk));
  EXPECT_EQ(first, "first\n");
  // The next read waits for output that never comes, until the stop (whichever comes first,
  // the read must end with nothing).
  std::size_t got = 1;
  std::thread reader([&] { got = out.read(chunk); });
  out.stop();
  reader.join();
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(p->waitFor(0ms)) << "stopping the pipe is not stopping the child";
}

TEST(Process, StoppedPipeEndsOnceDrainedThoughADescendantHoldsIt) {
  ProcessSpec spec = child({"spawn-sleeper", "out", "done"});
  spec.output = PipeOutput{};
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  OutputPipe out = p->takeOutput();
  EXPECT_TRUE(p->wait().success());
  out.stop();
  std::string said = readAll(out);
  int descendant = std::stoi(said);
  EXPECT_EQ(said, std::to_string(descendant) + "\ndone\n");
  EXPECT_TRUE(terminateProcess(descendant, 10s)) << "the descendant still held the pipe";
}

TEST(Process, StartFailuresAreErrors) {
  auto missing = Process::start({"C:\\nonexistent\\program.exe", {}, {}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("C:\\nonexistent\\program.exe"), std::string::npos)
      << missing.error().text();

  // A bare name is looked up in PATH, never in the current folder.
  testing::TempFolder folder;
  fs::copy_file(MIRTAL_TEST_CHILD, folder / "mirtal-only-here.exe");
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  auto here = Process::start({"mirtal-only-here", {}, {}, {}, {}});
  fs::current_path(previous);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().text(), "mirtal-only-here: not found in PATH");
}

TEST(Process, BareNamesAreFoundInPath) {
  // cmd.exe through PATH, ".exe" added. Its output goes nowhere: under Wine, cmd's console
  // host outlives it holding whatever output it was given.
  auto p = Process::start({"cmd", {"/d", "/c", "exit", "7"}, {}, {}, {}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->wait().text(), "exit status 7");
}

// Wine runs a Linux program as a "child" of a Windows one, but outside its process table:
// CreateProcessW succeeds without a process handle, so nothing can wait for it or end it. The
// launcher says so instead of handing out a Process that never ends. (/bin/true ends by itself.)
TEST(Process, ALinuxProgramUnderWineIsRefusedAsUncontrollable) {
  auto p = Process::start({"Z:\\bin\\true", {}, {}, {}, {}});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("it cannot be waited for or ended"), std::string::npos) << p.error().text();
  std::printf("note: Wine gives no process handle for a Linux child; it is started but not controllable\n");
}

TEST(RunCommand, CapturesOutputUpToTheLimitAndDrainsTheRest) {
  // More than the pipe holds: the child would never end if the rest were not read.
  auto r = runCommand(child({"bytes", "300000", "exit", "2"}), Context().withTimeout(60s), 4);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "xxxx");
  EXPECT_EQ(r->status.code, 2);
}

TEST(RunCommand, ContextEndKillsTheCommand) {
  auto r = runCommand(child({"out", "started", "sleep"}), Context().withTimeout(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deadline_exceeded");
}

TEST(RunCommand, BackgroundGrandchildDoesNotHoldTheCaller) {
  auto r = runCommand(child({"spawn-sleeper", "out", "done"}), Context().withTimeout(60s));
  ASSERT_TRUE(r) << r.error().text();
  int descendant = std::stoi(r->output);
  EXPECT_EQ(r->output, std::to_string(descendant) + "\ndone\n");
  EXPECT_TRUE(terminateProcess(descendant, 10s));
}

}  // namespace
}  // namespace mirtal

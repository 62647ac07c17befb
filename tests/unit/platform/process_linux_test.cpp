#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessSpec shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, {}, {}}; }

TEST(Process, ExitCodesAndSignalsAreReported) {
  auto p = Process::start(shell("exit 3"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->wait().text(), "exit status 3");

  auto sleeper = Process::start({"sleep", {"30"}, {}, {}, {}});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->waitFor(10ms));
  sleeper->kill();
  EXPECT_EQ(sleeper->wait().text(), "signal: killed");
}

TEST(Process, OutputGoesToTheFileAndNoDescriptorLeaks) {
  fs::path dir = fs::temp_directory_path() / ("proc-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ProcessSpec spec = shell("echo out; echo err >&2; echo \"$EXTRA\"; ls /proc/self/fd | wc -l");
  spec.environment = {{"EXTRA", "from-spec"}};
  spec.output = dir / "log";
  auto p = Process::start(spec);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait().success());
  ::close(leaked);
  std::ifstream in(dir / "log");
  std::stringstream text;
  text << in.rdbuf();
  // Three standard streams plus the one ls opens for listing.
  EXPECT_EQ(text.str(), "out\nerr\nfrom-spec\n4\n");
  fs::remove_all(dir);
}

// Everything the pipe carries until it ends.
std::string readAll(OutputPipe& out) {
  std::string text;
  std::array<char, 3> chunk;  // smaller than the output, so that it takes several reads
  while (std::size_t n = out.read(chunk)) text.append(chunk.data(), n);
  return text;
}

TEST(Process, OutputGoesIntoThePipe) {
  ProcessSpec spec = shell("echo out; echo err >&2");
  spec.output = PipeOutput{};
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  OutputPipe out = p->takeOutput();
  EXPECT_EQ(readAll(out), "out\nerr\n");
  EXPECT_TRUE(p->wait().success());

  OutputPipe none = Process::start(shell("echo lost"))->takeOutput();
  EXPECT_EQ(readAll(none), "") << "discarded output has no pipe";
}

TEST(Process, StoppedPipeEndsOnceDrainedThoughADescendantHoldsIt) {
  ProcessSpec spec = shell("sleep 30 & echo $!");
  spec.output = PipeOutput{};
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  OutputPipe out = p->takeOutput();
  EXPECT_TRUE(p->wait().success());
  out.stop();
  std::string said = readAll(out);
  int descendant = std::stoi(said);
  EXPECT_EQ(said, std::to_string(descendant) + "\n");
  EXPECT_EQ(::kill(descendant, SIGKILL), 0) << "the descendant still held the pipe";
}

TEST(Process, StartFailureIsAnError) {
  auto p = Process::start({"/nonexistent/program", {}, {}, {}, {}});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("/nonexistent/program"), std::string::npos);
}

TEST(RunCommand, CapturesOutputUpToTheLimit) {
  auto r = runCommand(shell("printf 0123456789; exit 2"), Context(), 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "0123");
  EXPECT_EQ(r->status.code, 2);
}

TEST(RunCommand, ContextEndKillsTheCommand) {
  auto start = std::chrono::steady_clock::now();
  auto r = runCommand(shell("sleep 30"), Context().withTimeout(50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deadline_exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunCommand, BackgroundGrandchildDoesNotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  auto r = runCommand(shell("sleep 2 & echo done"), Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace mirtal

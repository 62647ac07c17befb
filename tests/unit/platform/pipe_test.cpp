#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "fakes/temp_folder.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

TEST(PipePeer, NamesTheAccountOnTheOtherEnd) {
  testing::TempFolder folder;
  std::string name = (folder / "peer.sock").string();
  auto listener = PipeListener::create(name).value();
  auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
  auto client = pipeConnect(name, 1s).value();
  auto server = accepted.get().value();

  EXPECT_EQ(server.peer().value(), std::to_string(::getuid()));
  EXPECT_EQ(client.peer().value(), std::to_string(::getuid()));
  EXPECT_EQ(PipeConnection().peer().error().text(), "closed");
}

}  // namespace
}  // namespace mirtal

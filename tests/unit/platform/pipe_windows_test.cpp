#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <future>

#include "fakes/eventually.h"
#include "fakes/test_pipe.h"
#include "fakes/wine_windows.h"
#include "platform/pipe.h"
#include "platform/win32_windows.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// The pipe's access list as the system keeps it, read through a client handle of our own.
std::string storedAccessList(const std::string& name) {
  UniqueHandle pipe(::CreateFileW(wideFromUtf8(name).value().c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return "open failed: " + lastWindowsError("CreateFileW").text();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return "GetSecurityInfo failed";
  LocalMemory<void> ownedDescriptor(descriptor);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
    return "conversion failed";
  LocalMemory<wchar_t> ownedText(text);
  return utf8FromWide(text).value();
}

TEST(PipeSecurity, OnlyTheSystemAndAdministratorsMayServeUsersMayCall) {
  std::string name = testing::testPipeName("security");
  auto listener = PipeListener::create(name).value();
  std::string acl = storedAccessList(name);
  // Protected, nothing inherited; full control for the system and the administrators (the
  // system stores GA as file rights); interactive users read and write but may not make
  // instances of their own (0x4, FILE_CREATE_PIPE_INSTANCE).
  EXPECT_TRUE(acl.starts_with("D:P")) << acl;
  EXPECT_TRUE(acl.find(";;;SY)") != std::string::npos) << acl;
  EXPECT_TRUE(acl.find(";;;BA)") != std::string::npos) << acl;
  EXPECT_TRUE(acl.find("(A;;0x12008b;;;IU)") != std::string::npos) << acl;
  std::printf("note: Wine keeps the access list but does not enforce it; stored: %s\n", acl.c_str());
}

TEST(PipeSecurity, NobodyElseMayHoldTheNameFirst) {
  std::string name = testing::testPipeName("squat");
  // Someone else's server end, made before the service's.
  UniqueHandle squatter(::CreateNamedPipeW(wideFromUtf8(name).value().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
  ASSERT_TRUE(squatter);
  if (testing::underWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  auto listener = PipeListener::create(name);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().text().starts_with("pipe_exists: ")) << listener.error().text();
}

TEST(PipeConnect, RefusesNamesOutsideThePipeNamespace) {
  for (std::string name : {"C:\\Windows\\win.ini", "\\\\server\\pipe\\MirtalVPN", "\\\\.\\pipe\\", ""}) {
    EXPECT_TRUE(pipeConnect(name, 1s).error().text().starts_with("pipe_name: ")) << name;
    EXPECT_TRUE(PipeListener::create(name).error().text().starts_with("pipe_name: ")) << name;
  }
}

TEST(PipeConnect, WaitsForABusyEndpointUntilItsLimit) {
  std::string name = testing::testPipeName("busy");
  auto listener = PipeListener::create(name).value();
  // The only instance is taken and not yet accepted: there is none for a second client.
  auto first = pipeConnect(name, 1s).value();
  EXPECT_EQ(pipeConnect(name, 100ms).error().text(), "connect: busy");

  auto second = std::async(std::launch::async, [&] { return pipeConnect(name, 30s); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  auto accepted = listener.accept().value();
  EXPECT_TRUE(second.get());
}

TEST(PipeListener, PassesOverAClientGoneBeforeItWasTaken) {
  std::string name = testing::testPipeName("gone");
  auto listener = PipeListener::create(name).value();
  pipeConnect(name, 1s).value().close();
  auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
  // Until accept has made the next instance, only the spent one is there (Windows: busy;
  // Wine: another error).
  PipeConnection client;
  bool connected = testing::eventually(
      [&] {
        auto connection = pipeConnect(name, 1s);
        if (connection) client = std::move(*connection);
        return connection.has_value();
      },
      10s);
  if (!connected) listener.close();
  ASSERT_TRUE(connected);
  auto server = accepted.get().value();
  // The pipe has the system's default buffers, which may hold nothing: a write waits for its
  // reader.
  auto written = std::async(std::launch::async, [&] { return client.writeAll("x"); });
  char byte = 0;
  server.setDeadline(PipeConnection::Clock::now() + 5s);
  EXPECT_EQ(server.readSome(&byte, 1).value(), 1u);
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(written.get());
}

}  // namespace
}  // namespace mirtal

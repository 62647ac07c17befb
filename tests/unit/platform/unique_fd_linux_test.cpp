#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/unique_fd_linux.h"

namespace mirtal {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Each descriptor is closed once, by its last holder, and a released one by nobody.
TEST(UniqueFd, ClosesWhatItHoldsOnceAndLeavesWhatItReleases) {
  const int first = openNull();
  const int second = openNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first);
    b = UniqueFd(second);
    EXPECT_FALSE(isOpen(first)) << "replaced: closed";
    EXPECT_EQ(b.release(), second);
    EXPECT_FALSE(b);
  }
  EXPECT_TRUE(isOpen(second)) << "released: the caller's to close";

  int handle = second;
  closeHandle(handle);
  EXPECT_EQ(handle, -1);
  EXPECT_FALSE(isOpen(second));
  closeHandle(handle);  // a closed handle stays closed
}

}  // namespace
}  // namespace mirtal

/*
 * Checks the texts for error numbers, known and unknown, and how thread names are shortened to
 * what Linux holds: 15 bytes and a closing NUL.
 */
#include "platform/System.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <thread>

namespace {

TEST(System, ErrorText) {
  EXPECT_EQ(Platform::errorText(ENOENT), "No such file or directory");
  EXPECT_EQ(Platform::errorText(EACCES), "Permission denied");
  EXPECT_FALSE(Platform::errorText(99999).empty());
}

TEST(System, ThreadNamesAreCutTo15Bytes) {
  EXPECT_EQ(Platform::osThreadName("short"), "short");
  EXPECT_EQ(Platform::osThreadName("com.kelvraworks.scanner"), "com.kelvraworks");
  EXPECT_EQ(Platform::osThreadName("123456789012345"), "123456789012345");
  // A two-byte character straddling the cut is dropped whole.
  EXPECT_EQ(Platform::osThreadName("12345678901234\xc3\xa9x"), "12345678901234");

  std::string seen;
  // A thread of its own keeps the test runner's name unchanged, and the join makes seen ready to
  // read.
  std::thread([&] {
    Platform::nameCurrentThread("DiskScanKit.worker.1");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  EXPECT_EQ(seen, "DiskScanKit.wor");
}

}  // namespace

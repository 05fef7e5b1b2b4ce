// Runs a test body in a forked child, so that it meets a plug-in whose process-wide state is new
// (the plug-in has no reset). The child's failed expectations fail the test in the parent; the
// queue manager data the child's alarm thread may create lives in a directory removed afterwards.
#ifndef TESTS_PLUGIN_FRESH_PROCESS_H
#define TESTS_PLUGIN_FRESH_PROCESS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

template <typename Body>
void inFreshProcess(Body body) {
  std::string dataDirectory = (std::filesystem::temp_directory_path() / "plugin_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(dataDirectory.data()), nullptr) << "cannot make a data directory";
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == -1) std::filesystem::remove_all(dataDirectory);
  ASSERT_NE(pid, -1) << "fork failed";
  if (pid == 0) {
    setenv("QMGR_DATA_DIR", dataDirectory.c_str(), 1);
    int status = 0;
    try {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception &error) {
      fprintf(stderr, "uncaught exception in child: %s\n", error.what());
      status = 2;
    }
    fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  const pid_t waited = waitpid(pid, &status, 0);
  std::filesystem::remove_all(dataDirectory);
  ASSERT_EQ(waited, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
}

#endif  // TESTS_PLUGIN_FRESH_PROCESS_H

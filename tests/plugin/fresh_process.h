// Runs a test body in a forked child, so that it meets a plug-in whose process-wide state is new
// (the plug-in has no reset). The child's failed expectations fail the test in the parent.
#ifndef TESTS_PLUGIN_FRESH_PROCESS_H
#define TESTS_PLUGIN_FRESH_PROCESS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

template <typename Body>
void inFreshProcess(Body body) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1) << "fork failed";
  if (pid == 0) {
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
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
}

#endif  // TESTS_PLUGIN_FRESH_PROCESS_H

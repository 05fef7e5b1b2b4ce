// Runs a scenario in a forked child with its own trace set-up (TIMER_PLUGIN_TRACE as given) in a
// fresh temporary directory, and hands back its exit status, its output and the files it made.
// The process-wide trace state can be set up only once, so every trace scenario runs this way.
#ifndef TESTS_RUNTIME_TRACED_CHILD_H
#define TESTS_RUNTIME_TRACED_CHILD_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

struct ChildRun {
  pid_t pid = 0;
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out, err, report;
  std::map<std::string, std::string> files;  // files left in the child's working directory
};

// The child writes what the test should check to this descriptor with report().
inline int reportFd = -1;

inline void report(const char *format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0 && write(reportFd, text, std::size_t(n) < sizeof text ? n : sizeof text - 1) < 0) _exit(99);
}

inline std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// setting null: TIMER_PLUGIN_TRACE unset. The body's result becomes the exit status (through exit(),
// so that CloseTrace runs). prepare runs in the child's directory before the body, in the parent.
template <typename Body, typename Prepare>
ChildRun runTracedChild(const char *setting, Body body, Prepare prepare) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/runtime_trace_XXXXXX";
  fs::path base = mkdtemp(pattern);
  fs::path cwd = base / "cwd";
  fs::create_directory(cwd);
  prepare(cwd);
  std::fflush(nullptr);
  ChildRun run;
  run.pid = fork();
  if (run.pid == 0) {
    int out = open((base / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((base / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    reportFd = open((base / "report").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || reportFd < 0 || chdir(cwd.c_str()) != 0) _exit(98);
    dup2(out, 1);
    dup2(err, 2);
    if (setting) setenv("TIMER_PLUGIN_TRACE", setting, 1);
    else unsetenv("TIMER_PLUGIN_TRACE");
    std::exit(body());
  }
  int status = 0;
  waitpid(run.pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(base / "out");
  run.err = readFile(base / "err");
  run.report = readFile(base / "report");
  for (const auto &entry : fs::directory_iterator(cwd)) run.files[entry.path().filename()] = readFile(entry.path());
  fs::remove_all(base);
  return run;
}

template <typename Body>
ChildRun runTracedChild(const char *setting, Body body) {
  return runTracedChild(setting, body, [](const std::filesystem::path &) {});
}

#endif  // TESTS_RUNTIME_TRACED_CHILD_H

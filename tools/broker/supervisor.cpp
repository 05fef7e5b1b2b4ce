// The supervisor's loop: children started with fork and exec of /proc/self/exe, their ends taken
// with waitpid on SIGCHLD, restarts scheduled with a doubling delay, and a clean stop that sends
// SIGTERM, waits, and only then kills what is left.
#include "supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "group.hpp"
#include "log.hpp"

namespace brokertool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStopGrace{20000};  // how long a group may take to stop before it is killed

sigset_t supervisorSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  return set;
}

sigset_t originalMask;

struct Child {
  const GroupDef *group;
  pid_t pid = 0;
  Clock::time_point started{};
  Clock::time_point restartAt{};
  int failures = 0;
  bool gaveUp = false;
};

std::string endText(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// Waits for one of the supervisor's signals for at most `wait`; 0 when none came.
int waitSignal(milliseconds wait) {
  sigset_t set = supervisorSignals();
  auto ms = std::max<long long>(wait.count(), 0);
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  int sig = sigtimedwait(&set, nullptr, &ts);
  return sig < 0 ? 0 : sig;
}

class Supervisor {
 public:
  Supervisor(const Config &config, std::vector<std::string> common) : config_(config), common_(std::move(common)) {
    for (const GroupDef &g : config.groups) children_.push_back({&g});
  }

  int run() {
    for (Child &c : children_) start(c);
    for (;;) {
      int sig = waitSignal(untilNextRestart());
      if (sig == SIGTERM || sig == SIGINT) {
        info(std::string("stopping the broker (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
        stopAll();
        info("broker " + config_.broker + " stopped");
        return 0;
      }
      reap(false);
      auto now = Clock::now();
      for (Child &c : children_) {
        if (!c.pid && !c.gaveUp && c.restartAt <= now) start(c);
      }
      if (std::all_of(children_.begin(), children_.end(), [](const Child &c) { return c.gaveUp; })) {
        error("every execution group has been given up; the broker ends");
        return 1;
      }
    }
  }

 private:
  void start(Child &c) {
    std::vector<std::string> args{"--group", c.group->name};
    args.insert(args.end(), common_.begin(), common_.end());
    c.pid = spawnSelf(args);
    c.started = Clock::now();
    if (c.pid < 0) {
      c.pid = 0;
      error("cannot start execution group " + c.group->name + ": " + std::strerror(errno));
      scheduleRestart(c);
      return;
    }
    info("execution group " + c.group->name + " started as process " + std::to_string(c.pid));
  }

  void scheduleRestart(Child &c) {
    const RestartPolicy &p = config_.restart;
    auto now = Clock::now();
    if (now - c.started >= milliseconds(p.stableAfterMs)) c.failures = 0;
    ++c.failures;
    if (c.failures > p.limit) {
      c.gaveUp = true;
      error("execution group " + c.group->name + " failed " + std::to_string(c.failures) +
            " times in a row; it is not restarted again");
      return;
    }
    long long delay = p.initialDelayMs;
    for (int i = 1; i < c.failures && delay < p.maxDelayMs; ++i) delay *= 2;
    delay = std::min<long long>(delay, p.maxDelayMs);
    c.restartAt = now + milliseconds(delay);
    warning("restarting execution group " + c.group->name + " in " + std::to_string(delay) + " ms (restart " +
            std::to_string(c.failures) + " of at most " + std::to_string(p.limit) + ")");
  }

  // Takes the end of every child that ended; while stopping, ends are expected and not restarted.
  void reap(bool stopping) {
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      for (Child &c : children_) {
        if (c.pid != pid) continue;
        c.pid = 0;
        if (stopping) {
          info("execution group " + c.group->name + " (process " + std::to_string(pid) + ") " + endText(status));
        } else {
          warning("execution group " + c.group->name + " (process " + std::to_string(pid) + ") " + endText(status));
          scheduleRestart(c);
        }
      }
    }
  }

  milliseconds untilNextRestart() const {
    milliseconds wait{1000};
    auto now = Clock::now();
    for (const Child &c : children_) {
      if (!c.pid && !c.gaveUp)
        wait = std::min(wait, std::chrono::duration_cast<milliseconds>(c.restartAt - now) + milliseconds(1));
    }
    return wait;
  }

  bool anyRunning() const {
    return std::any_of(children_.begin(), children_.end(), [](const Child &c) { return c.pid != 0; });
  }

  void signalAll(int sig) {
    for (const Child &c : children_) {
      if (c.pid) kill(c.pid, sig);
    }
  }

  // SIGTERM to every group; a second SIGINT or SIGTERM, or the grace period running out, kills
  // what is left. Every child is reaped before this returns.
  void stopAll() {
    signalAll(SIGTERM);
    auto deadline = Clock::now() + kStopGrace;
    while (anyRunning()) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      int sig = left.count() > 0 ? waitSignal(std::min(left, milliseconds(500))) : 0;
      reap(true);
      if (!anyRunning()) break;
      if (sig == SIGTERM || sig == SIGINT || Clock::now() >= deadline) {
        warning("killing the execution groups that have not stopped");
        signalAll(SIGKILL);
        deadline = Clock::now() + kStopGrace;
      }
    }
  }

  const Config &config_;
  std::vector<std::string> common_;
  std::vector<Child> children_;
};

}  // namespace

void blockSupervisorSignals() {
  sigset_t set = supervisorSignals();
  sigprocmask(SIG_BLOCK, &set, &originalMask);
}

int spawnSelf(const std::vector<std::string> &arguments, int reportFd) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> storage{self};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // In the child: only async-signal-safe calls until exec.
  // Its own process group keeps a terminal's Ctrl-C to the supervisor, which stops the children in
  // order; a supervisor that dies takes them with it.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);
  if (reportFd == kChildReportFd) fcntl(reportFd, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
  else if (reportFd >= 0) dup2(reportFd, kChildReportFd);
  sigprocmask(SIG_SETMASK, &originalMask, nullptr);
  execv(self, argv.data());
  _exit(127);
}

int supervise(const Config &config, const std::vector<std::string> &commonArguments) {
  return Supervisor(config, commonArguments).run();
}

}  // namespace brokertool

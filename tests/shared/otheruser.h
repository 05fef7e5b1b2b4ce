// A second local user for the tests of segments that another user made: created with useradd
// when the tests run as root, removed again with userdel, and a forked child that runs as it.
// Where no such user can be made, `available()` is false and says why.
#ifndef TESTS_SHARED_OTHERUSER_H
#define TESTS_SHARED_OTHERUSER_H

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

class OtherUser {
 public:
  OtherUser() {
    if (geteuid() != 0) {
      why_ = "the tests do not run as root, so no second user can be made";
      return;
    }
    name_ = "tseg" + std::to_string(getpid());
    const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    // Another program may hold the user database's lock for a moment.
    for (int attempt = 0; attempt < 10 && std::system(add.c_str()) != 0; ++attempt) usleep(200000);
    if (const passwd *entry = getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      made_ = true;
    } else {
      why_ = "useradd could not make a second user";
    }
  }
  ~OtherUser() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  OtherUser(const OtherUser &) = delete;
  OtherUser &operator=(const OtherUser &) = delete;

  bool available() const { return made_; }
  const std::string &why() const { return why_; }
  const std::string &name() const { return name_; }
  uid_t uid() const { return uid_; }

  // Runs `body` in a forked child as this user; its result is the child's exit status.
  int run(const std::function<int()> &body) const {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(gid_, gid_, gid_) != 0 || setresuid(uid_, uid_, uid_) != 0) _exit(100);
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string name_;
  std::string why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

#endif  // TESTS_SHARED_OTHERUSER_H

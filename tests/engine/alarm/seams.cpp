// Seams over the queue-manager calls for the alarm tests, linked in with --wrap: each records
// what it was given and passes the call on to the real function. MQCONN can be held to stand
// for a queue manager that answers late; MQCMIT and MQBACK can be made to fail, and MQCMIT can
// run a test's step while the alarm thread commits.
#include "alarm_fixture.h"

namespace alarmtest {

seenCalls_t &seen() {
  static seenCalls_t calls;
  return calls;
}

void resetSeen() {
  seenCalls_t &calls = seen();
  std::lock_guard<std::mutex> guard(calls.lock);
  calls.connects = 0;
  calls.outputOpens = 0;
  calls.openOptions.clear();
  calls.putDescriptors.clear();
  calls.putOptions.clear();
  calls.holdConnects = false;
  calls.heldConnects = 0;
  calls.commits = 0;
  calls.backouts = 0;
  calls.commitsToFail = 0;
  calls.failBackouts = false;
  calls.onCommit = nullptr;
}

void waitForCommits(int count) {
  std::unique_lock<std::mutex> guard(seen().lock);
  seen().changed.wait(guard, [count] { return seen().commits >= count; });
}

int commitCount() {
  std::lock_guard<std::mutex> guard(seen().lock);
  return seen().commits;
}

void holdConnects() {
  std::lock_guard<std::mutex> guard(seen().lock);
  seen().holdConnects = true;
}

void waitForHeldConnect() {
  std::unique_lock<std::mutex> guard(seen().lock);
  seen().changed.wait(guard, [] { return seen().heldConnects > 0; });
}

void releaseConnects() {
  std::lock_guard<std::mutex> guard(seen().lock);
  seen().holdConnects = false;
  seen().changed.notify_all();
}

}  // namespace alarmtest

using alarmtest::seen;

extern "C" {

void __real_MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
void __real_MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                   PMQLONG pReason);
void __real_MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
                  PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
void __real_MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
void __real_MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);

void __wrap_MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  {
    std::unique_lock<std::mutex> guard(seen().lock);
    seen().connects++;
    if (seen().holdConnects) {
      seen().heldConnects++;
      seen().changed.notify_all();
      seen().changed.wait(guard, [] { return !seen().holdConnects; });
    }
  }
  __real_MQCONN(pQMgrName, pHconn, pCompCode, pReason);
}

void __wrap_MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                   PMQLONG pReason) {
  if (Options & MQOO_OUTPUT) {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().outputOpens++;
    seen().openOptions.push_back(Options);
  }
  __real_MQOPEN(Hconn, pObjDesc, Options, pHobj, pCompCode, pReason);
}

void __wrap_MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
                  PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().putDescriptors.push_back(*static_cast<MQMD *>(pMsgDesc));
    seen().putOptions.push_back(static_cast<MQPMO *>(pPutMsgOpts)->Options);
  }
  __real_MQPUT(Hconn, Hobj, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer, pCompCode, pReason);
}

// The step runs and the failure is decided before the count rises, so that a test that waits for
// the count sees both done.
void __wrap_MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  std::function<void()> step;
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(seen().lock);
    step.swap(seen().onCommit);
    if (seen().commitsToFail > 0) {
      seen().commitsToFail--;
      fail = true;
    }
  }
  if (step) step();
  if (fail) {
    *pCompCode = MQCC_FAILED;
    *pReason = MQRC_RESOURCE_PROBLEM;
  } else {
    __real_MQCMIT(Hconn, pCompCode, pReason);
  }
  std::lock_guard<std::mutex> guard(seen().lock);
  seen().commits++;
  seen().changed.notify_all();
}

void __wrap_MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().backouts++;
    fail = seen().failBackouts;
  }
  if (fail) {
    *pCompCode = MQCC_FAILED;
    *pReason = MQRC_CONNECTION_BROKEN;
    return;
  }
  __real_MQBACK(Hconn, pCompCode, pReason);
}

}  // extern "C"

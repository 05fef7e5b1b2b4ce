// The timers program's reach into a broker (gather.hpp): requests on the groups' control
// channels and the read-only attach of the shared segments, which never creates a segment, never
// lists itself among the segment's processes and never removes one.
#include "gather.hpp"

#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/control.h"
#include "store/store.h"

namespace timerstool {

using brokertool::askControl;
using brokertool::controlSocket;

namespace {

// How often a segment walk that met a block changing under it is tried again.
constexpr int kSegmentReadTries = 5;

// Signal 0 tests for the process without sending anything. ESRCH alone counts as ended: EPERM
// means it exists under another user. Values of 0 and below are answered first, because kill would
// read them as process groups. A pid that has been reused counts as running.
bool processHasEnded(long pid) { return pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// The error text of a reply that is one, else empty.
std::string errorOf(std::string_view line) {
  // rfind with position 0 is a prefix test, and 6 is the length of "error" and its tab. An empty
  // result can also mean an error line without text, so callers fall back to a wording of their
  // own.
  if (line.rfind("error\t", 0) != 0) return {};
  std::string text;
  decodeField(line.substr(6), &text);
  return text;
}

// A read-only mapping of a segment, detached when it goes.
class ReadOnlyAttach {
 public:
  // Leaves one of three outcomes. No segment: present is false and problem stays empty, which is
  // not an error. A segment that cannot be used: problem says why and base() is null. Success:
  // base() and length() describe the mapping. Callers therefore test base() before reading.
  ReadOnlyAttach(key_t key, std::string &problem, bool &present) {
    present = false;
    // A size of 0 and no IPC_CREAT look up an existing segment and cannot make one, so ENOENT
    // simply means there is none.
    const int id = shmget(key, 0, 0);
    if (id < 0) {
      if (errno != ENOENT) problem = std::strerror(errno);
      return;
    }
    present = true;
    shmid_ds status{};
    if (shmctl(id, IPC_STAT, &status) != 0) {
      problem = std::strerror(errno);
      return;
    }
    // Checked before attaching: another user's segment could sit under the same key, and its
    // content would be read as the broker's. The test uses the creator's uid, and an effective uid
    // of 0 may read whichever it finds.
    if (status.shm_perm.cuid != geteuid() && geteuid() != 0) {
      problem = "it was created by another user (" + std::to_string(status.shm_perm.cuid) + ")";
      return;
    }
    void *address = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1 cast to a pointer, not as null. base_ is set after this test, so
    // the destructor detaches just what was really attached.
    if (address == reinterpret_cast<void *>(-1)) {
      problem = std::strerror(errno);
      return;
    }
    base_ = static_cast<const char *>(address);
    length_ = status.shm_segsz;
  }
  ~ReadOnlyAttach() {
    if (base_) shmdt(base_);
  }
  // A copy would hold the same address and detach it a second time.
  ReadOnlyAttach(const ReadOnlyAttach &) = delete;
  ReadOnlyAttach &operator=(const ReadOnlyAttach &) = delete;
  const char *base() const { return base_; }
  size_t length() const { return length_; }

 private:
  const char *base_ = nullptr;
  size_t length_ = 0;
};

}  // namespace

std::string Broker::topicRequest(const std::string &operation, const timerFilter_t &filter,
                                 const std::vector<std::pair<std::string, std::string>> &extra) const {
  return "timers " + encodeRequest(operation, filter, extra);
}

// Asks each configured group that passes the filter for its stats. A group that cannot be reached,
// or whose reply does not parse, is kept in the result with running false and a problem, so that
// list, count and cancel can warn about it instead of leaving it out silently.
std::vector<GroupReach> Broker::reachGroups(const timerFilter_t &filter) {
  std::vector<GroupReach> reached;
  for (const brokertool::GroupDef &group : config_.groups) {
    if (filter.group && *filter.group != group.name) continue;
    GroupReach reach;
    reach.group = group.name;
    brokertool::ControlAnswer answer = askControl(controlSocket(config_, group.name), "timers stats");
    if (!answer.reached)
      reach.problem = answer.problem;
    else
      reach.running = parseGroupStats(answer.reply, &reach.stats, &reach.problem);
    reached.push_back(std::move(reach));
  }
  return reached;
}

SegmentView Broker::readSegment(int scope) {
  SegmentView view;
  view.scope = scope;
  const key_t key = static_cast<key_t>(sharedSegmentKey(config_.broker.c_str(), scope == 2));
  ReadOnlyAttach segment(key, view.problem, view.present);
  if (!segment.base()) return view;
  // Tested before the segment is walked, since the functions below read it by this program's own
  // layout and would misread another one.
  if (const uint32_t version = segmentLayoutVersion(segment.base(), segment.length()); version != SEGMENT_LAYOUT_VERSION) {
    view.problem = "its layout version is " + std::to_string(version) + "; this program reads version " +
                   std::to_string(SEGMENT_LAYOUT_VERSION);
    return view;
  }
  for (int attempt = 0; attempt < kSegmentReadTries; ++attempt) {
    // Each try starts from an empty list, or rows of a broken-off walk would appear twice. When
    // the last try fails too, its partial rows are kept with complete false, and orphans turns
    // that into a warning.
    view.timers.clear();
    uint32_t heapSize = 0, freeBytes = 0;
    if (segmentHeapSizes(segment.base(), segment.length(), &heapSize, &freeBytes)) {
      view.heapBytes = heapSize;
      view.freeBytes = freeBytes;
    }
    view.complete = scanSegmentTimers(segment.base(), segment.length(), [&](const segmentTimer_t &timer) {
      if (!timer.dead) view.timers.push_back(rowOfSegmentTimer(timer));
    });
    if (view.complete) break;
  }
  return view;
}

// Reads the shared segments, scopes 2 and 3, for timers whose owner is not in answeredPids; the
// processes in that list report or handle their own. What remains belongs to ended processes, to
// groups that did not answer, or to other running processes. The filter is applied here because
// readSegment returns every live timer.
std::vector<timerRow_t> Broker::orphans(const timerFilter_t &filter, const std::vector<long> &answeredPids,
                                        std::vector<std::string> &warnings) {
  std::vector<timerRow_t> rows;
  for (int scope = 2; scope <= 3; ++scope) {
    if (filter.scope && *filter.scope != scope) continue;
    SegmentView view = readSegment(scope);
    if (!view.problem.empty())
      warnings.push_back(std::string("cannot read the ") + brokertool::scopeName(scope) + " segment: " + view.problem);
    if (!view.complete)
      warnings.push_back(std::string("the ") + brokertool::scopeName(scope) +
                         " segment kept changing while it was read; its listing may be incomplete");
    for (timerRow_t &row : view.timers) {
      if (std::find(answeredPids.begin(), answeredPids.end(), row.pid) != answeredPids.end()) continue;
      if (filterMatches(filter, row)) rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<timerRow_t> Broker::list(const timerFilter_t &filter, std::vector<std::string> &warnings) {
  std::vector<timerRow_t> rows;
  std::vector<long> answeredPids;
  std::vector<GroupReach> reached = reachGroups(filter);
  unsigned long long expected = 0;
  for (const GroupReach &reach : reached) expected += reach.stats.live[1] + reach.stats.live[2] + reach.stats.live[3];
  // Leaves about 1.5% of room for timers added between the stats and the listing: 6400 expected
  // gives 6500. It is a reservation, so a wrong guess costs memory or a reallocation and no rows.
  rows.reserve(expected + expected / 64);
  for (const GroupReach &reach : reached) {
    if (!reach.running) {
      warnings.push_back("execution group " + reach.group + ": " + reach.problem);
      continue;
    }
    std::string problem;
    bool ended = false;
    timerRow_t row;
    brokertool::ControlAnswer answer =
        askControl(controlSocket(config_, reach.group), topicRequest("list", filter), 30, [&](std::string_view line) {
          if (decodeRow(line, &row)) {
            if (row.group.empty()) row.group = reach.group;
            rows.push_back(std::move(row));
          } else if (line.rfind("end", 0) == 0) {
            ended = true;
          } else if (problem.empty()) {
            problem = errorOf(line).empty() ? "unexpected reply line" : errorOf(line);
          }
        });
    // The reason is chosen in order: the first bad line, then the failure to reach the group, then
    // a plain early end. Rows already received stay in the result. A group's pid joins
    // answeredPids after a complete listing, so otherwise its shared timers are looked for in the
    // segments.
    if (!answer.reached || !ended)
      warnings.push_back("execution group " + reach.group + ": the listing is incomplete (" +
                         (problem.empty() ? answer.reached ? "the reply ended early" : answer.problem : problem) + ")");
    else
      answeredPids.push_back(reach.stats.pid);
  }
  for (timerRow_t &row : orphans(filter, answeredPids, warnings)) rows.push_back(std::move(row));
  // Soonest due first, the newest due last; timers that never pop after all of them. The rows
  // are put in order through their positions, which are cheaper to move than the rows.
  // Each key is the due second (one past the last for those never due) above the position.
  std::vector<uint64_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A timer due at second 100 in position 5 gets 100 * 2^31 + 5 = 214748364805. One that is
    // never due gets 2^32 * 2^31 = 2^63 plus its position, which sorts after every 32-bit second
    // and still fits in 64 bits. Equal seconds keep their listing order. Positions have 31 bits,
    // so the list must stay below 2^31 rows.
    const uint64_t due = rows[i].armed ? static_cast<uint64_t>(rows[i].due) & 0xFFFFFFFFu : uint64_t(1) << 32;
    order[i] = due << 31 | i;
  }
  std::sort(order.begin(), order.end());
  std::vector<timerRow_t> sorted;
  sorted.reserve(rows.size());
  // The low 31 bits give back the position. Each position occurs in one key, so no row is moved
  // from twice.
  for (uint64_t key : order) sorted.push_back(std::move(rows[key & 0x7FFFFFFF]));
  return sorted;
}

std::vector<Broker::Count> Broker::count(const timerFilter_t &filter, std::vector<std::string> &warnings) {
  std::vector<Count> counts;
  std::vector<long> answeredPids;
  for (const GroupReach &reach : reachGroups(filter)) {
    if (!reach.running) {
      warnings.push_back("execution group " + reach.group + ": " + reach.problem);
      continue;
    }
    brokertool::ControlAnswer answer = askControl(controlSocket(config_, reach.group), topicRequest("count", filter));
    bool ended = false;
    std::string problem;
    // Counts wait here until the "end" line has been seen. A reply that breaks off thus adds
    // nothing to the totals, and its group is left to the segment search below.
    std::vector<Count> found;
    for (std::string_view line : splitLines(answer.reply)) {
      const std::vector<std::string_view> f = splitFields(line);
      if (f.size() == 3 && f[0] == "count")
        found.push_back({reach.group, std::stoi(std::string(f[1])), std::stoull(std::string(f[2]))});
      else if (f[0] == "end")
        ended = true;
      else if (problem.empty())
        problem = errorOf(line);
    }
    if (!ended) {
      warnings.push_back("execution group " + reach.group + ": no count (" +
                         (problem.empty() ? answer.problem.empty() ? "the reply ended early" : answer.problem : problem) +
                         ")");
      continue;
    }
    answeredPids.push_back(reach.stats.pid);
    counts.insert(counts.end(), found.begin(), found.end());
  }
  for (const timerRow_t &row : orphans(filter, answeredPids, warnings)) {
    // An orphan may carry the name of a group that answered, for instance when an earlier process
    // of that group set it. It is then added to that group's figure: 3 from the reply and 1 orphan
    // in the same scope give 4. Without a match it starts an entry of its own.
    auto same = [&](const Count &c) { return c.group == row.group && c.scope == row.scope; };
    auto it = std::find_if(counts.begin(), counts.end(), same);
    if (it == counts.end())
      counts.push_back({row.group, row.scope, 1});
    else
      it->count++;
  }
  return counts;
}

unsigned long long Broker::cancel(const timerFilter_t &filter, std::vector<std::string> &warnings, bool &incomplete) {
  unsigned long long cancelled = 0;
  incomplete = false;
  // Used for both kinds of cancel request. The first "cancelled" line with a number adds to the
  // total and ends the search; a reply without one marks the whole run incomplete and warns with
  // the best reason there is.
  auto cancelledIn = [&](const std::string &who, const brokertool::ControlAnswer &answer) {
    for (std::string_view line : splitLines(answer.reply)) {
      const std::vector<std::string_view> f = splitFields(line);
      if (f.size() == 2 && f[0] == "cancelled") {
        cancelled += std::stoull(std::string(f[1]));
        return;
      }
    }
    incomplete = true;
    const std::string reason = errorOf(answer.reply.substr(0, answer.reply.find('\n')));
    warnings.push_back(who + ": nothing cancelled (" +
                       (!answer.reached ? answer.problem : reason.empty() ? "the reply ended early" : reason) + ")");
  };
  std::vector<GroupReach> reached = reachGroups(filter);
  std::vector<long> answeredPids;
  for (const GroupReach &reach : reached) {
    if (!reach.running) {
      incomplete = true;
      warnings.push_back("execution group " + reach.group + ": " + reach.problem + "; its timers were not cancelled");
      continue;
    }
    // Added before the answer is known, unlike in list and count: a group that fails to cancel is
    // reported by cancelledIn, and its shared timers must not be reported again below as those of
    // a foreign process.
    answeredPids.push_back(reach.stats.pid);
    cancelledIn("execution group " + reach.group,
                askControl(controlSocket(config_, reach.group), topicRequest("cancel", filter)));
  }
  // Shared timers that no running group owns: those of ended processes go to the dead chain
  // through a running group that has their segment attached; those of live processes of other
  // brokers are theirs to cancel.
  std::vector<timerRow_t> left = orphans(filter, answeredPids, warnings);
  for (int scope = 2; scope <= 3; ++scope) {
    unsigned long long ended = 0, elsewhere = 0;
    // The conditional picks which counter to raise. Of three timers in a scope, two with ended
    // owners and one with a running owner give ended 2 and elsewhere 1: the one is warned about,
    // the two go into the request below.
    for (const timerRow_t &row : left)
      if (row.scope == scope) (processHasEnded(row.pid) ? ended : elsewhere)++;
    const std::string segment = std::string(brokertool::scopeName(scope)) + " segment";
    if (elsewhere > 0) {
      incomplete = true;
      warnings.push_back(std::to_string(elsewhere) + " selected timers in the " + segment +
                         " belong to running processes that are not this broker's groups; they were not cancelled");
    }
    if (ended == 0) continue;
    // One running group is enough, because the segment is shared by those attached to it; asking
    // several would repeat the same work. The group's own stats tell which segments it has
    // attached.
    auto attached = std::find_if(reached.begin(), reached.end(), [&](const GroupReach &reach) {
      return reach.running && std::any_of(reach.stats.segments.begin(), reach.stats.segments.end(),
                                          [&](const brokertool::SegmentStats &s) { return s.scope == scope; });
    });
    if (attached == reached.end()) {
      incomplete = true;
      warnings.push_back(std::to_string(ended) + " selected timers in the " + segment +
                         " belong to ended processes, and no running execution group has that segment attached to "
                         "cancel them");
      continue;
    }
    cancelledIn("execution group " + attached->group + " (" + segment + ")",
                askControl(controlSocket(config_, attached->group),
                           topicRequest("cancelorphans", filter, {{"segment", std::to_string(scope)}})));
  }
  return cancelled;
}

// Splits at newlines without adding an empty piece after a final one: "a\nb\n" gives "a" and "b",
// while an empty line in the middle is kept. The pieces are views into text, so the caller's
// string has to outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace timerstool

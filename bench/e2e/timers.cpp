// The timer clients of the end-to-end cases W2 and W3. W2, punctuality: puts `background`
// requests whose timers are due long after the run (the live timers), then for `seconds` seconds
// 1 000 requests a second whose timers are due `delay` ms after their send, and takes their
// timeout events, with an optional second reader on the event queue; each event's lateness is its
// receipt minus its request's send plus the delay. W3, restart: --create-only puts the requests
// and ends; --count-only takes the events that arrive within a wait and counts them. Servers with
// timers of their own (the broker) get plain requests; with --peer-timeouts each request is a
// delayed message. Prints one JSON object with the figures.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

struct Options {
  std::string server;
  long background = 0;
  long perSecond = 1000;
  long seconds = 20;
  long delayMs = 10000;
  bool secondReader = false;
  bool peerTimeouts = false;
  bool createOnly = false, countOnly = false;
  long waitSeconds = 30;
  std::string backgroundQueue = "W2.BACKGROUND", dueQueue = "W2.DUE", eventQueue = "W2.EVENTS";
};

void usage(std::ostream &out) {
  out << "usage: e2e_timers --server mqi:QMGR|amqp:URL-FILE|stomp:URL-FILE [options]\n"
         "  --background N       live timers due long after the run, created first (0)\n"
         "  --per-second N       due timers created per second (1000)\n"
         "  --seconds N          for this long (20)\n"
         "  --delay-ms N         each due timer's interval (10000)\n"
         "  --second-reader      a second connection also takes events from the event queue\n"
         "  --peer-timeouts      send each timer as a delayed message (servers without timers)\n"
         "  --queues BG,DUE,EVENTS   queue names (W2.BACKGROUND,W2.DUE,W2.EVENTS)\n"
         "  --create-only        put the due requests and end (W3, before the restart)\n"
         "  --count-only         count the events that arrive within --wait-seconds (W3, after)\n"
         "  --wait-seconds N     how long to wait for events after the last is due (30)\n";
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> &v, double f) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(f * v.size()))];
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A request's body carries its sequence number and when its timer is due (ms since the epoch),
// so that a count after a restart needs nothing from the run before it.
std::string body(long seq, int64_t dueMs) {
  return "<T><Seq>" + std::to_string(seq) + "</Seq><Due>" + std::to_string(dueMs) + "</Due></T>";
}

bool parse(const std::string &text, long &seq, int64_t &dueMs) {
  auto s = text.find("<Seq>"), d = text.find("<Due>");
  if (s == std::string::npos || d == std::string::npos) return false;
  seq = std::atol(text.c_str() + s + 5);
  dueMs = std::atoll(text.c_str() + d + 5);
  return true;
}

struct Events {
  std::mutex mutex;
  std::vector<double> latenessMs;
  std::vector<bool> seen;
  long duplicates = 0, foreign = 0;
};

void reader(const Options &o, Events &events, const std::atomic<bool> &stop) try {
  auto t = e2e::connect(o.server);
  int uncommitted = 0;
  e2e::Received m;
  while (!stop) {
    if (t->receive(o.eventQueue, uncommitted ? 0 : 100, m)) {
      long seq;
      int64_t due;
      int64_t now = nowMs();
      std::lock_guard lock(events.mutex);
      if (!parse(m.body, seq, due) || seq < 0 || seq >= static_cast<long>(events.seen.size())) {
        ++events.foreign;
      } else if (events.seen[seq]) {
        ++events.duplicates;
      } else {
        events.seen[seq] = true;
        events.latenessMs.push_back(static_cast<double>(now - due));
      }
      if (++uncommitted >= 50) {
        t->commit();
        uncommitted = 0;
      }
    } else if (uncommitted) {
      t->commit();
      uncommitted = 0;
    }
  }
  if (uncommitted) t->commit();
} catch (const std::exception &e) {
  std::cerr << "e2e_timers: reader: " << e.what() << "\n";
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  e2e::CommandLine args(argc, argv, usage);
  for (std::string a = args.next(); !a.empty(); a = args.next()) {
    if (a == "--server") o.server = args.value();
    else if (a == "--background") o.background = std::stol(args.value());
    else if (a == "--per-second") o.perSecond = std::stol(args.value());
    else if (a == "--seconds") o.seconds = std::stol(args.value());
    else if (a == "--delay-ms") o.delayMs = std::stol(args.value());
    else if (a == "--second-reader") o.secondReader = true;
    else if (a == "--peer-timeouts") o.peerTimeouts = true;
    else if (a == "--create-only") o.createOnly = true;
    else if (a == "--count-only") o.countOnly = true;
    else if (a == "--wait-seconds") o.waitSeconds = std::stol(args.value());
    else if (a == "--queues") {
      std::string v = args.value();
      auto c1 = v.find(','), c2 = v.find(',', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) args.unknown("--queues " + v);
      o.backgroundQueue = v.substr(0, c1);
      o.dueQueue = v.substr(c1 + 1, c2 - c1 - 1);
      o.eventQueue = v.substr(c2 + 1);
    } else {
      args.unknown(a);
    }
  }
  if (o.server.empty()) {
    usage(std::cerr);
    return 2;
  }
  const long due = o.perSecond * o.seconds;
  Events events;
  events.seen.assign(due, false);
  std::atomic<bool> stop{false};
  double cpuBefore = cpuSeconds();
  std::string error;
  auto began = Clock::now();
  double backgroundSeconds = 0;
  std::vector<std::thread> readers;
  try {
    if (!o.countOnly) {
      auto t = e2e::connect(o.server);
      // The live timers, due an hour after the run.
      for (long i = 0; i < o.background; ++i) {
        t->send(o.backgroundQueue, body(-1, nowMs() + 3600000), "", o.peerTimeouts ? 3600000 : 0);
        if (i % 50 == 49) t->commit();
      }
      t->commit();
      // Until the server has made them timers.
      while (t->waiting(o.backgroundQueue) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      backgroundSeconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (!o.createOnly) {
        readers.emplace_back(reader, std::cref(o), std::ref(events), std::cref(stop));
        if (o.secondReader) readers.emplace_back(reader, std::cref(o), std::ref(events), std::cref(stop));
      }
      // The due timers, paced; each batch committed before the next is due, and every 50 when
      // the sender falls behind (a server may start a timer only when its request is committed).
      auto start = Clock::now();
      int uncommitted = 0;
      for (long seq = 0; seq < due; ++seq) {
        auto at = start + std::chrono::microseconds(seq * 1000000 / o.perSecond);
        if (uncommitted && (Clock::now() < at || uncommitted >= 50)) {
          t->commit();
          uncommitted = 0;
        }
        std::this_thread::sleep_until(at);
        t->send(o.dueQueue, body(seq, nowMs() + o.delayMs), "", o.peerTimeouts ? o.delayMs : 0);
        ++uncommitted;
      }
      t->commit();
      if (o.createOnly) {
        std::printf("{\"created\": %ld, \"background\": %ld}\n", due, o.background);
        return 0;
      }
    } else {
      readers.emplace_back(reader, std::cref(o), std::ref(events), std::cref(stop));
    }
    // Waits for the last event, or until the wait after the last due time is over.
    auto limit = Clock::now() + std::chrono::milliseconds(o.countOnly ? 0 : o.delayMs) +
                 std::chrono::seconds(o.waitSeconds);
    for (;;) {
      {
        std::lock_guard lock(events.mutex);
        if (static_cast<long>(events.latenessMs.size()) >= due) break;
      }
      if (Clock::now() >= limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception &e) {
    error = e.what();
  }
  stop = true;
  for (auto &r : readers) r.join();
  std::lock_guard lock(events.mutex);
  std::vector<double> &l = events.latenessMs;
  long early = std::count_if(l.begin(), l.end(), [](double x) { return x < 0; });
  double minimum = l.empty() ? 0 : *std::min_element(l.begin(), l.end());
  double p50 = percentile(l, 0.5), p99 = percentile(l, 0.99);
  double maximum = l.empty() ? 0 : l.back();
  std::printf(
      "{\"background\": %ld, \"due\": %ld, \"popped\": %zu, \"missing\": %ld, \"duplicates\": %ld, "
      "\"early\": %ld, \"lateness_min_ms\": %.0f, \"lateness_p50_ms\": %.0f, \"lateness_p99_ms\": %.0f, "
      "\"lateness_max_ms\": %.0f, \"second_reader\": %s, \"background_seconds\": %.1f, "
      "\"client_cpu_seconds\": %.2f, \"error\": \"%s\"}\n",
      o.background, due, l.size(), due - static_cast<long>(l.size()), events.duplicates, early, minimum,
      p50, p99, maximum, o.secondReader ? "true" : "false", backgroundSeconds, cpuSeconds() - cpuBefore,
      error.c_str());
  return error.empty() ? 0 : 1;
}

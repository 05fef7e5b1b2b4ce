// The request/reply client of the end-to-end case W1: a requester, a service and a collector,
// each a thread with its own connection. The requester sends persistent requests (paced, or as
// fast as a window of unanswered requests allows), the service answers nine in ten of them, and
// the collector takes the answers and measures each one's latency from the send of its request.
// With --peer-timeouts the requester also sends each request's timeout as a delayed message, for
// servers that have no timer of their own; the collector then drops the timeouts of answered
// requests. Prints one JSON object with the figures.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;  // mqi:QMGR, amqp:URL-FILE or stomp:URL-FILE
  long requests = 50000;
  double rate = 0;     // requests per second offered; 0: as fast as the window allows
  long window = 2000;  // answerable requests in flight at most
  int batch = 50;      // messages per commit at most
  long timeoutMs = 30000;
  bool peerTimeouts = false;
  long limitSeconds = 300;
  std::string requestQueue = "REQUEST.IN", serviceQueue = "REQUEST.OUT";
  std::string replyQueue = "REPLY.IN", answerQueue = "REPLY.OUT";
  std::string timeoutQueue = "w1.timeouts";
};

void usage(std::ostream &out) {
  out << "usage: e2e_request_reply --server mqi:QMGR|amqp:URL-FILE|stomp:URL-FILE [options]\n"
         "  --requests N        requests to send (50000)\n"
         "  --rate R            requests per second offered; 0: as fast as possible (0)\n"
         "  --window N          answerable requests in flight at most (2000)\n"
         "  --batch N           messages per commit at most (50)\n"
         "  --timeout-ms N      each request's timeout (30000)\n"
         "  --peer-timeouts     send each timeout as a delayed message (servers without timers)\n"
         "  --queues REQ,SVC,REPLY,ANSWER   queue names (REQUEST.IN,REQUEST.OUT,REPLY.IN,REPLY.OUT)\n"
         "  --limit-seconds N   give up after N seconds (300)\n";
}

// Nine requests in ten are answered: all but every tenth.
bool answered(long seq) { return seq % 10 != 9; }

// Returns -1 without the tag. The 5 skips "<Seq>" itself, and atol stops at the next tag, so
// "<Seq>42</Seq>" gives 42.
long seqOf(const std::string &body) {
  auto open = body.find("<Seq>");
  return open == std::string::npos ? -1 : std::atol(body.c_str() + open + 5);
}

// User plus system time of the whole process, all threads together; main takes the difference of
// two readings.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sorts the caller's vector in place, and main relies on that for the maximum. With 10 values and
// 0.50 the index is 5, the sixth smallest; the clamp keeps a fraction of 1 inside the vector.
double percentile(std::vector<double> &values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

struct Run {
  Options o;
  std::vector<Clock::time_point> sentAt;  // per request, when it was sent
  // Sized once in the constructor, as atomics cannot be moved by a growing vector.
  std::vector<std::atomic<bool>> answeredSeen;
  std::atomic<long> sentAnswerable{0}, received{0}, duplicates{0}, timeoutsDropped{0};
  std::atomic<bool> stop{false};
  std::mutex latencyMutex;
  std::vector<double> latenciesMs;
  std::vector<double> requestLegMs;  // from the send to the service's receipt
  std::mutex legMutex;
  // start is set before any thread exists; lastReply is written under latencyMutex and read by
  // main after the join.
  Clock::time_point start, lastReply;
  std::string error;
  std::mutex errorMutex;

  explicit Run(Options options)
      : o(std::move(options)), sentAt(o.requests), answeredSeen(o.requests) {}

  // Keeps the first error, since later ones may only follow from it, and stops the other threads
  // as well.
  void failed(const std::exception &e) {
    std::lock_guard lock(errorMutex);
    if (error.empty()) error = e.what();
    stop = true;
  }

  // For 25 requests the numbers 9 and 19 go unanswered, which leaves 23.
  long expected() const {
    long n = 0;
    for (long s = 0; s < o.requests; ++s) n += answered(s);
    return n;
  }

  // The function-level try matters in all thread bodies: an exception that escaped a std::thread
  // would terminate the process.
  void requester() try {
    auto t = e2e::connect(o.server);
    std::vector<long> pending;
    auto flush = [&] {
      t->commit();
      // Counted only after the commit, when the service can get the requests. A fast reply may be
      // counted first, so the difference to received can briefly be negative; both are signed.
      // Leaving out the unanswered tenth is essential: with a window of 2000 they would fill it
      // for good after 20000 requests.
      for (long s : pending) sentAnswerable += answered(s);
      pending.clear();
    };
    for (long seq = 0; seq < o.requests && !stop; ++seq) {
      if (o.rate > 0) {
        // Due times are reckoned from the start, not from the previous send, so a delay is caught
        // up instead of lowering the rate. At 500 per second, request 1000 is due after 2 seconds.
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seq / o.rate));
        if (Clock::now() < due) {
          // Commits before sleeping; otherwise the wait for the next due time would be added to
          // the latency of requests already sent.
          if (!pending.empty()) flush();
          std::this_thread::sleep_until(due);
        }
      }
      while (sentAnswerable - received >= o.window && !stop) {
        // Requests held back in an open batch cannot be answered, so they are committed before
        // waiting for replies.
        if (!pending.empty()) flush();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::string body = "<Request><Seq>" + std::to_string(seq) + "</Seq></Request>";
      // Must be stored before the send, because the service reads this slot when the message
      // arrives.
      sentAt[seq] = Clock::now();
      std::atomic_thread_fence(std::memory_order_release);
      t->send(o.requestQueue, body);
      // Goes out ahead of the same flush as its request, so one commit covers both.
      if (o.peerTimeouts)
        t->send(o.timeoutQueue, "<Timeout><Seq>" + std::to_string(seq) + "</Seq></Timeout>", "",
                o.timeoutMs);
      pending.push_back(seq);
      if (static_cast<int>(pending.size()) >= o.batch) flush();
    }
    // Sends off the last partial batch: with 120 requests in batches of 50, the remaining 20.
    if (!pending.empty()) flush();
  } catch (const std::exception &e) {
    failed(e);
  }

  // Takes messages from `queue` and hands each to `handle`; commits every batch and whenever
  // the queue has nothing more right now.
  template <typename Handle>
  void consume(e2e::Transport &t, const std::string &queue, Handle &&handle) {
    int uncommitted = 0;
    e2e::Received m;
    while (!stop) {
      // Waits up to 100 ms only with nothing uncommitted, which also bounds how long a set stop
      // goes unnoticed. With an open batch it just polls, so a lull commits the batch at once
      // instead of holding replies back.
      if (t.receive(queue, uncommitted ? 0 : 100, m)) {
        handle(m);
        if (++uncommitted >= o.batch) {
          t.commit();
          uncommitted = 0;
        }
      } else if (uncommitted) {
        t.commit();
        uncommitted = 0;
      }
    }
  }

  void service() try {
    auto t = e2e::connect(o.server);
    consume(*t, o.serviceQueue, [&](const e2e::Received &m) {
      long seq = seqOf(m.body);
      // The range check guards the index into sentAt against messages from elsewhere.
      if (seq >= 0 && seq < o.requests) {
        std::atomic_thread_fence(std::memory_order_acquire);
        double leg = std::chrono::duration<double, std::milli>(Clock::now() - sentAt[seq]).count();
        std::lock_guard lock(legMutex);
        requestLegMs.push_back(leg);
      }
      // The reply goes through the transport that received the request, so consume() commits both
      // together. The request's id becomes the correlation id by which a timer can be matched;
      // unanswered requests are still consumed.
      if (seq >= 0 && answered(seq))
        t->send(o.replyQueue, "<Reply><Seq>" + std::to_string(seq) + "</Seq></Reply>", m.id);
    });
  } catch (const std::exception &e) {
    failed(e);
  }

  void collector() try {
    auto t = e2e::connect(o.server);
    std::vector<double> mine;
    consume(*t, o.answerQueue, [&](const e2e::Received &m) {
      long seq = seqOf(m.body);
      if (seq < 0 || seq >= o.requests) return;
      // Tests and marks in one step. A repeated reply must not reach received, or main would stop
      // before every request had its answer.
      if (answeredSeen[seq].exchange(true)) {
        ++duplicates;
        return;
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      auto now = Clock::now();
      {
        std::lock_guard lock(latencyMutex);
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - sentAt[seq]).count());
        lastReply = now;
      }
      // Raised after the latency is stored; it both opens the requester's window and ends main's
      // wait.
      ++received;
    });
  } catch (const std::exception &e) {
    failed(e);
  }

  // Servers without timers: the delayed timeouts of answered requests are dropped here.
  void timeouts() try {
    auto t = e2e::connect(o.server);
    consume(*t, o.timeoutQueue, [&](const e2e::Received &m) {
      long seq = seqOf(m.body);
      // Counts only timeouts that arrive after their answer; the others are consumed without being
      // counted.
      if (seq >= 0 && seq < o.requests && answeredSeen[seq]) ++timeoutsDropped;
    });
  } catch (const std::exception &e) {
    failed(e);
  }
};

}  // namespace

int main(int argc, char **argv) {
  Options o;
  e2e::CommandLine args(argc, argv, usage);
  for (std::string a = args.next(); !a.empty(); a = args.next()) {
    if (a == "--server") o.server = args.value();
    else if (a == "--requests") o.requests = std::stol(args.value());
    else if (a == "--rate") o.rate = std::stod(args.value());
    else if (a == "--window") o.window = std::stol(args.value());
    else if (a == "--batch") o.batch = std::max(1, std::stoi(args.value()));
    else if (a == "--timeout-ms") o.timeoutMs = std::stol(args.value());
    else if (a == "--peer-timeouts") o.peerTimeouts = true;
    else if (a == "--limit-seconds") o.limitSeconds = std::stol(args.value());
    else if (a == "--queues") {
      // Names are taken in order, and a short list leaves the rest at their defaults: "A,B"
      // changes only the request and service queues.
      std::stringstream names(args.value());
      std::getline(names, o.requestQueue, ',');
      std::getline(names, o.serviceQueue, ',');
      std::getline(names, o.replyQueue, ',');
      std::getline(names, o.answerQueue, ',');
    } else {
      args.unknown(a);
    }
  }
  // The count sizes the vectors in Run, so zero and negative values are turned away here.
  if (o.server.empty() || o.requests <= 0) {
    usage(std::cerr);
    return 2;
  }

  Run run(o);
  long expected = run.expected();
  double cpuBefore = cpuSeconds();
  // Set before the threads start, because the requester computes its due times from it.
  run.start = Clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { run.collector(); });
  threads.emplace_back([&] { run.service(); });
  if (o.peerTimeouts) threads.emplace_back([&] { run.timeouts(); });
  threads.emplace_back([&] { run.requester(); });
  auto limit = run.start + std::chrono::seconds(o.limitSeconds);
  // Reaching the limit is not recorded as an error, but the missing replies still make the exit
  // status 1.
  while (!run.stop && run.received < expected && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run.stop = true;
  // After the joins no thread touches the samples, so they are read below without locks.
  for (auto &t : threads) t.join();
  double cpu = cpuSeconds() - cpuBefore;

  // Measures up to the last reply, which keeps the polling interval and the shutdown out of the
  // throughput.
  double seconds = std::chrono::duration<double>(
                       (run.received ? run.lastReply : Clock::now()) - run.start).count();
  long requestsSent = o.requests, replies = run.received;
  double p50 = percentile(run.latenciesMs, 0.50), p99 = percentile(run.latenciesMs, 0.99);
  // The last element is the maximum only because percentile() has just sorted the vector.
  double max = run.latenciesMs.empty() ? 0 : run.latenciesMs.back();
  double legP50 = percentile(run.requestLegMs, 0.50), legP99 = percentile(run.requestLegMs, 0.99);
  std::printf(
      "{\"requests\": %ld, \"replies\": %ld, \"expected_replies\": %ld, \"duplicates\": %ld, "
      "\"seconds\": %.3f, \"messages_per_second\": %.1f, \"latency_p50_ms\": %.2f, "
      "\"latency_p99_ms\": %.2f, \"latency_max_ms\": %.2f, \"request_leg_p50_ms\": %.2f, "
      "\"request_leg_p99_ms\": %.2f, \"client_cpu_seconds\": %.2f, "
      "\"offered_rate\": %.0f, \"error\": \"%s\"}\n",
      requestsSent, replies, expected, run.duplicates.load(), seconds,
      (requestsSent + replies) / std::max(seconds, 1e-9), p50, p99, max, legP50, legP99, cpu, o.rate,
      run.error.c_str());
  return run.error.empty() && replies == expected ? 0 : 1;
}

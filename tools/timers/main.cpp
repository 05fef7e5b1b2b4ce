// timers: shows, counts and cancels the live timers of a running broker, and reports its timer
// counters, from the broker's flow file. Reaching the timers is gather.cpp's, showing them
// output.cpp's; this file reads the command line and turns filters into their wire form.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "format.hpp"
#include "gather.hpp"
#include "output.hpp"

using namespace timerstool;

namespace {

// Turns the command line into one filter and one request to the broker. CLI11 stores the raw
// option texts in this struct, buildFilter checks and converts those that are not empty, and main
// then runs the one chosen subcommand on a Broker and prints its result. The helpers report
// failure by returning false with a text in `problem`, except parseScope, whose caller words the
// message. Results go to stdout and problems and warnings to stderr, so JSON output stays readable
// by a program. The exit status is 2 for a bad flow file, filter or unfiltered cancel, and 1 for
// an incomplete cancel.
struct Options {
  std::string file;
  bool json = false;
  bool all = false;
  std::string group, flow, node, scope, name, msgId, correlId, dueBefore, dueAfter;
};

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Seconds from now (a whole number, possibly negative), or an ISO 8601 time: a date, then 'T'
// or a space and hh:mm[:ss[.fraction]], then Z or an offset ±hh[:mm] (none: UTC).
bool parseDue(const std::string &text, int64_t *epoch, std::string *problem) {
  size_t used = 0;
  try {
    // stoll stops at the first character that is not part of a number, so the whole text must be
    // used up for it to count as seconds. "-90" means 90 seconds ago, while "2026-12-24T18:00"
    // stops after 4 characters and goes on to the date parsing. Text with no leading number, or
    // one out of range, throws and also ends up there.
    long long seconds = std::stoll(text, &used);
    if (used == text.size()) {
      *epoch = now() + seconds;
      return true;
    }
  } catch (const std::exception &) {
  }
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  char separator = 0;
  // The %n stores how many characters were read and is not counted in the result, so a full match
  // gives 6. It is reached once the minutes have matched, which is why `consumed` is used only
  // after the check on `fields`. For "2026-12-24T18:00:00Z" it is 16, leaving ":00Z".
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &year, &month, &day, &separator, &hour, &minute,
                           &consumed);
  if (fields < 6 || (separator != 'T' && separator != 't' && separator != ' ')) {
    *problem = "'" + text + "' is neither seconds from now nor an ISO 8601 time such as 2026-12-24T18:00:00Z";
    return false;
  }
  std::string rest = text.substr(static_cast<size_t>(consumed));
  // Seconds are optional and stay 0 when left out. Once they are cut off, `rest` holds just a
  // fraction, a zone, both or nothing.
  if (rest.size() >= 3 && rest[0] == ':' && std::isdigit(static_cast<unsigned char>(rest[1])) &&
      std::isdigit(static_cast<unsigned char>(rest[2]))) {
    second = std::stoi(rest.substr(1, 2));
    rest = rest.substr(3);
    // Due times are whole seconds, so a fraction is skipped and not rounded: "18:00:00.9Z" is the
    // same time as "18:00:00Z".
    if (!rest.empty() && rest[0] == '.') {
      size_t end = 1;
      while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
      rest = rest.substr(end);
    }
  }
  int offsetSeconds = 0;
  // Nothing is left to do for UTC, since offsetSeconds is already 0. Testing for an empty `rest`
  // here also keeps the next branch from looking at a first character that does not exist.
  if (rest == "Z" || rest == "z" || rest.empty()) {
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() >= 3) {
    int offsetHours = 0, offsetMinutes = 0;
    const std::string digits = rest.substr(1);
    if (std::sscanf(digits.c_str(), "%2d:%2d", &offsetHours, &offsetMinutes) < 1 &&
        std::sscanf(digits.c_str(), "%2d%2d", &offsetHours, &offsetMinutes) < 1) {
      *problem = "'" + text + "' has an offset that cannot be read";
      return false;
    }
    // The offset says how far local time is ahead of UTC, so it is subtracted at the end.
    // "18:00+02:00" gives 7200 and becomes 16:00 UTC; a minus sign turns the subtraction into an
    // addition.
    offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    *problem = "'" + text + "' ends with '" + rest + "', not Z or an offset";
    return false;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    *problem = "'" + text + "' is not a valid time";
    return false;
  }
  // A tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  // timegm reads these fields as UTC whatever the machine's time zone, which mktime would not do.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *epoch = static_cast<int64_t>(timegm(&tm)) - offsetSeconds;
  return true;
}

// Accepts the names in any letter case, or the scope's number. `*scope` is written only on
// success.
bool parseScope(const std::string &text, int *scope) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "executiongroup" || lower == "1") *scope = 1;
  else if (lower == "broker" || lower == "2") *scope = 2;
  else if (lower == "platform" || lower == "3") *scope = 3;
  else return false;
  return true;
}

bool buildFilter(const Options &o, const brokertool::Config &config, timerFilter_t *filter, std::string *problem) {
  if (!o.group.empty()) {
    if (!config.group(o.group)) {
      *problem = "the flow file has no execution group '" + o.group + "'";
      return false;
    }
    filter->group = o.group;
  }
  if (!o.flow.empty()) filter->flow = o.flow;
  if (!o.node.empty()) filter->node = o.node;
  if (!o.name.empty()) filter->name = o.name;
  if (!o.scope.empty() && !parseScope(o.scope, &filter->scope.emplace())) {
    *problem = "--scope takes ExecutionGroup, Broker or Platform, not '" + o.scope + "'";
    return false;
  }
  // Ids are read as qm reads them, so that an id copied from one program means the same to the other.
  auto parseId = [&](const char *option, const std::string &text, std::optional<timerId_t> &id) {
    return text.empty() || qm::parseIdOption(option, text, id.emplace().data(), id->size(), *problem);
  };
  if (!parseId("--msgid", o.msgId, filter->msgId) || !parseId("--correlid", o.correlId, filter->correlId)) return false;
  if (!o.dueBefore.empty() && !parseDue(o.dueBefore, &filter->dueBefore.emplace(), problem)) return false;
  if (!o.dueAfter.empty() && !parseDue(o.dueAfter, &filter->dueAfter.emplace(), problem)) return false;
  return true;
}

void printWarnings(const std::vector<std::string> &warnings) {
  for (const std::string &w : warnings) std::cerr << "timers: " << w << '\n';
}

void addFilters(CLI::App *command, Options &o) {
  command->add_option("--group", o.group, "Only this execution group's timers");
  command->add_option("--flow", o.flow, "Only timers created in this message flow");
  command->add_option("--node", o.node, "Only timers created by this node (its label)");
  command->add_option("--scope", o.scope, "Only timers of this scope: ExecutionGroup, Broker or Platform");
  command->add_option("--name", o.name, "Only named timers with this name");
  command->add_option("--msgid", o.msgId, std::string("Only timers with this MsgId (") + qm::ID_FORM + ")");
  command->add_option("--correlid", o.correlId, std::string("Only timers with this CorrelId (") + qm::ID_FORM + ")");
  command->add_option("--due-before", o.dueBefore,
                      "Only timers due before this time: ISO 8601 (2026-12-24T18:00:00Z) or seconds from now");
  command->add_option("--due-after", o.dueAfter, "Only timers due after this time, given as for --due-before");
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "timers: shows, counts and cancels the live timers of a running broker, and reports its timer counters.\n"
      "It reads the broker's flow file to find the broker, its execution groups and its queue manager, asks each\n"
      "running group over its control channel (a socket in the queue manager's data directory, $QMGR_DATA_DIR,\n"
      "usable only by the broker's own user and root), and reads shared timers whose process has ended from their\n"
      "shared segment without changing it. Timers are listed soonest due first; timers that never pop come last."};
  app.require_subcommand(1);
  Options o;
  CLI::App *list = app.add_subcommand("list", "One line per live timer: scope, group, flow, node, key, due time, "
                                              "interval, pops left, queue and owning process");
  CLI::App *count = app.add_subcommand("count", "Live timers by execution group and scope");
  CLI::App *cancel = app.add_subcommand("cancel", "Cancel the timers the filters select and say how many");
  CLI::App *stats = app.add_subcommand("stats", "Each group's counters since it started, and each shared segment's "
                                                "heap size and free bytes");
  for (CLI::App *command : {list, count, cancel, stats}) {
    command->add_option("flowfile", o.file, "The broker's flow file")->required();
    command->add_flag("--json", o.json, "One JSON object per line (field names in the README)");
  }
  // The stats command takes no filters, so its filter stays empty and every group is asked.
  for (CLI::App *command : {list, count, cancel}) addFilters(command, o);
  cancel->add_flag("--all", o.all, "Cancel every timer when no filter is given");
  // On a usage error or --help this macro prints the message and returns from main. The option
  // fields hold their values only after it.
  CLI11_PARSE(app, argc, argv);

  std::vector<brokertool::Problem> problems;
  brokertool::Config config = brokertool::loadConfig(o.file, problems);
  if (!problems.empty()) {
    for (const auto &p : problems)
      std::cerr << o.file << ": " << (p.where.empty() ? "" : p.where + ": ") << p.what << '\n';
    return 2;
  }
  timerFilter_t filter;
  std::string problem;
  if (!buildFilter(o, config, &filter, &problem)) {
    std::cerr << "timers: " << problem << '\n';
    return 2;
  }
  // `config` is moved from here and must not be used below; buildFilter, which looks up the group
  // in it, has to run before this.
  Broker broker(std::move(config));
  std::vector<std::string> warnings;

  if (list->parsed()) {
    std::vector<timerRow_t> rows = broker.list(filter, warnings);
    printWarnings(warnings);
    // The time is taken once, so the seconds left in all rows are measured from the same moment.
    const int64_t at = now();
    std::string out;
    for (const timerRow_t &row : rows) {
      if (o.json)
        appendTimerJson(out, row, at);
      else
        appendTimerLine(out, row, at);
      // Output is gathered and written in blocks of about 1 MiB, which spares a write per timer
      // without holding a long listing in memory twice. The write after the loop sends what
      // remains.
      if (out.size() >= (1 << 20)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (count->parsed()) {
    unsigned long long total = 0;
    for (const Broker::Count &c : broker.count(filter, warnings)) {
      std::cout << (o.json ? countJson(c) : countLine(c));
      total += c.count;
    }
    // The warnings are filled in by the count() call in the loop's header, so they are complete by
    // now.
    printWarnings(warnings);
    // The total is left out of the JSON form, where each line is a count object of the same shape.
    if (!o.json) std::cout << "total  " << total << '\n';
    return 0;
  }
  if (cancel->parsed()) {
    // Options given as empty strings leave the filter empty too, so they also need --all. When a
    // filter is present, --all changes nothing and the filter still applies.
    if (filter.empty() && !o.all) {
      std::cerr << "timers: cancel needs a filter; give --all to cancel every timer\n";
      return 2;
    }
    bool incomplete = false;
    unsigned long long cancelled = broker.cancel(filter, warnings, incomplete);
    printWarnings(warnings);
    if (o.json)
      std::cout << "{\"cancelled\":" << cancelled << ",\"complete\":" << (incomplete ? "false" : "true") << "}\n";
    else
      std::cout << "cancelled " << cancelled << (cancelled == 1 ? " timer\n" : " timers\n");
    return incomplete ? 1 : 0;
  }
  // None of the other three was parsed, so this is stats.
  for (const GroupReach &reach : broker.reachGroups(filter))
    std::cout << (o.json ? groupStatsJson(reach) : groupStatsText(reach));
  // Scopes 2 and 3, Broker and Platform, are the ones with a shared segment.
  for (int scope = 2; scope <= 3; ++scope) {
    SegmentView view = broker.readSegment(scope);
    std::cout << (o.json ? segmentJson(view) : segmentText(view));
  }
  return 0;
}

// broker: runs a message broker from a flow file. Checks the file (with the plug-ins, in a process
// of its own), defines its queues, and supervises one process per execution group. The same
// program, run with the hidden options --group and --probe, is such a process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "config.hpp"
#include "group.hpp"
#include "broker/host.hpp"
#include "control.hpp"
#include "lock.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "qmgr/admin.hpp"
#include "qmgr/files.hpp"
#include "supervisor.hpp"

using namespace brokertool;

namespace {

// Filled once by main and handed to whichever role runs. An empty group together with probe false
// means the supervising broker itself.
struct Options {
  std::string file;
  bool check = false;
  bool strict = false;
  std::vector<std::string> pluginPath;
  std::string logFile;
  std::string logFormat = "text";
  std::string group;
  bool probe = false;
};

// The plug-in folder of an installed broker: PREFIX/lib/timernodes/plugins for PREFIX/bin/broker.
// Searched after --plugin-path and the flow file's pluginPath, when it exists.
std::string installedPluginFolder() {
  // The error_code overloads keep a missing or unreadable link from throwing. The result is then
  // an empty string, which load takes as no folder to add.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // The first parent_path drops the program's name and the second its bin folder, so
  // /opt/b/bin/broker gives /opt/b.
  std::filesystem::path folder = self.parent_path().parent_path() / TIMER_INSTALLED_PLUGIN_DIR;
  return std::filesystem::is_directory(folder, ec) ? folder.string() : std::string();
}

// All three roles build their configuration here, so a child given the same options and file
// searches the same plug-in paths in the same order.
Config load(const Options &o, std::vector<Problem> &problems) {
  Config config = loadConfig(o.file, problems);
  config.pluginPath.insert(config.pluginPath.begin(), o.pluginPath.begin(), o.pluginPath.end());
  if (std::string installed = installedPluginFolder(); !installed.empty()) config.pluginPath.push_back(installed);
  if (!o.logFile.empty()) config.logFile = o.logFile;
  // The log file comes from the option, else from the flow file, else from the broker's name in
  // the data folder. Without a broker name the path stays empty.
  if (config.logFile.empty() && !config.broker.empty())
    config.logFile = (std::filesystem::path(qmgr::dataDirectory()) / (config.broker + ".log")).string();
  return config;
}

// Decides whether a probe process is worth starting. A node with an empty type does not count, as
// there is no plug-in to ask about it.
bool usesPlugins(const Config &config) {
  for (const GroupDef &g : config.groups)
    for (const FlowDef &f : g.flows)
      for (const NodeDef &n : f.nodes)
        if (!n.builtIn() && !n.type.empty()) return true;
  return false;
}

std::vector<std::string> pluginArguments(const Options &o) {
  std::vector<std::string> args;
  // The flag is repeated for each path because the option accepts one value at a time: paths a and
  // b become --plugin-path a --plugin-path b.
  for (const std::string &p : o.pluginPath) args.insert(args.end(), {"--plugin-path", p});
  return args;
}

// The probe's report, on a descriptor of its own (whatever the plug-ins print goes to standard
// output and standard error as usual): one finding a line, "E" or "W", place and text separated
// by tabs. Control characters in a finding are shown as '?', so that each stays one line.
std::string oneLine(std::string text) {
  for (char &c : text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
    // be negative and be replaced too. Tabs are replaced as well, which keeps the report's
    // separators unambiguous.
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return text;
}

// Findings do not change the exit code; 1 means only that the report could not be written. What
// load finds is dropped here because the parent loads the same file and has those problems
// already.
int runProbe(const Options &o) {
  std::vector<Problem> ignored, problems;
  Config config = load(o, ignored);
  broker::captureLog(true);  // the plug-ins' warnings about attribute values
  probeFlows(config, problems);
  std::string report;
  for (const Problem &p : problems)
    report += std::string(p.warning ? "W" : "E") + '\t' + oneLine(p.where) + '\t' + oneLine(p.what) + '\n';
  // A write to a pipe may take only part of the data, so the loop goes on from the first unwritten
  // byte.
  for (std::size_t done = 0; done < report.size();) {
    ssize_t n = write(kChildReportFd, report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Runs the plug-in checks in a child, so that a plug-in that crashes ends the child and becomes
// one more problem in the list instead of ending the broker.
void probeInChild(const Options &o, std::vector<Problem> &problems) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    problems.push_back({"", "cannot check the plug-in nodes: no pipe"});
    return;
  }
  std::vector<std::string> args{"--probe"};
  for (const std::string &a : pluginArguments(o)) args.push_back(a);
  args.push_back(o.file);
  int pid = spawnSelf(args, fds[1]);
  // The parent's copy of the write end has to go before reading: while it is open, read would
  // never report end of file and the loop below would hang.
  close(fds[1]);
  std::string output;
  char buf[4096];
  // The pipe is drained before waitpid. Waiting first could block both processes for good once a
  // long report filled the pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The test for a negative pid comes first because waitpid(-1) would wait for any child. Findings
  // read before an abnormal end are still parsed below.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problems.push_back({"", "checking the plug-in nodes failed: the check process ended abnormally"});
  }
  std::size_t start = 0;
  // Only lines ended by a newline are taken, so a last line cut off by a crash is dropped.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = output.substr(start, end - start);
    std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
    // The first tab must be at index 1, right after the one-letter severity.
    if (first != 1 || second == std::string::npos) {
      problems.push_back({"", "the check process reported something unreadable: " + line});
      continue;
    }
    // For "W", tab, "flow a", tab, "bad value", second is 8: the place is the 6 characters from
    // index 2 and the text starts at index 9.
    problems.push_back({line.substr(2, second - 2), line.substr(second + 1), line[0] == 'W'});
  }
}

int runGroupProcess(const Options &o) {
  std::vector<Problem> problems;
  Config config = load(o, problems);
  const GroupDef *group = config.group(o.group);
  try {
    // The log is opened before the problems are judged, so that a refusal to start is written
    // there; only a failure to open it goes to standard error alone.
    openLog(config.logFile, config.broker + "/" + o.group);
  } catch (const std::exception &e) {
    std::cerr << "broker: " << e.what() << '\n';
    return kGroupStartFailed;
  }
  if (!problems.empty() || !group) {
    error(o.file + " has changed and no longer holds a valid execution group " + o.group);
    return kGroupStartFailed;
  }
  return runGroup(config, *group);
}

// Defines the flow file's queues; one that exists keeps its messages and takes the attributes the
// file gives.
bool defineQueues(const Config &config) {
  for (const QueueDef &q : config.queues) {
    qmgr::QueueStatus status;
    bool exists = qmgr::queueStatus(config.queueManager, q.name, status) == MQRC_NONE;
    // Starting from the existing definition keeps the attributes that the flow file leaves out.
    qmgr::QueueDefinition definition = exists ? status.definition : qmgr::QueueDefinition{};
    definition.name = q.name;
    if (q.maxDepth) definition.maxDepth = static_cast<MQLONG>(*q.maxDepth);
    if (q.maxMessageLength) definition.maxMessageLength = static_cast<MQLONG>(*q.maxMessageLength);
    MQLONG rc = MQRC_NONE;
    // An existing queue for which the file gives neither limit is left untouched.
    if (!exists || q.maxDepth || q.maxMessageLength) rc = qmgr::defineQueue(config.queueManager, definition, exists);
    // A queue that appeared after the status query, or whose query failed for another reason, is
    // accepted as it stands.
    if (rc != MQRC_NONE && rc != MQRC_OBJECT_ALREADY_EXISTS) {
      error("cannot define queue " + q.name + ": " + MQReasonText(rc));
      return false;
    }
  }
  return true;
}

// Returns 2 for mistakes in the flow file, 1 when the start itself fails, and otherwise what
// supervise returns.
int runBroker(const Options &o) {
  blockSupervisorSignals();
  std::vector<Problem> problems;
  Config config = load(o, problems);
  // A first problem without a place is taken to concern the file as a whole, and then the plug-ins
  // are not asked about it.
  bool readable = problems.empty() || !problems.front().where.empty();
  if (readable && usesPlugins(config)) probeInChild(o, problems);
  std::size_t mistakes = 0;
  const auto warnings = std::count_if(problems.begin(), problems.end(), [](const Problem &p) { return p.warning; });
  for (const Problem &p : problems) {
    bool mistake = !p.warning || o.strict;
    // The bool adds 0 or 1: one error and two warnings make 1 mistake, or 3 with --strict.
    mistakes += mistake;
    std::cerr << o.file << ": " << (p.where.empty() ? "" : p.where + ": ") << (mistake ? "" : "warning: ")
              << p.what << '\n';
  }
  if (mistakes) {
    std::cerr << o.file << ": " << mistakes << (mistakes == 1 ? " mistake" : " mistakes")
              << (o.strict && warnings ? " (with --strict, warnings count)" : "")
              << "; nothing was started\n";
    return 2;
  }
  std::size_t flows = 0, nodes = 0;
  for (const GroupDef &g : config.groups) {
    flows += g.flows.size();
    for (const FlowDef &f : g.flows) nodes += f.nodes.size();
  }
  // A check ends before the lock is taken, so it can run beside a live broker of the same name.
  if (o.check) {
    std::cout << o.file << ": OK (" << config.groups.size() << " execution groups, " << flows << " flows, "
              << nodes << " nodes, " << config.queues.size() << " queues"
              << (warnings ? ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings") : "")
              << ")\n";
    return 0;
  }

  try {
    // The lock comes before the log and the queues, so a second broker of the name stops without
    // touching either.
    lockBroker(config.broker);
    std::filesystem::path folder = std::filesystem::path(config.logFile).parent_path();
    qmgr::makePrivateFolder(folder);
    openLog(config.logFile, config.broker);
  } catch (const std::exception &e) {
    std::cerr << "broker: " << e.what() << '\n';
    return 1;
  }
  info("broker " + config.broker + " starting on queue manager " + config.queueManager + ", logging to " +
       config.logFile);
  if (!defineQueues(config)) return 1;
  try {
    makeControlFolder(config);
  } catch (const std::exception &e) {
    // Neither missing control channels nor a metrics port that cannot be served stops the broker;
    // both are logged and the flows still run.
    warning(std::string("the execution groups will have no control channels: ") + e.what());
  }
  MetricsServer metrics(config);
  if (config.metricsPort != 0) {
    try {
      metrics.start(config.metricsPort);
      info("serving metrics on http://127.0.0.1:" + std::to_string(config.metricsPort) + "/metrics");
    } catch (const std::exception &e) {
      error(e.what());
    }
  }
  // The groups get the log path already resolved here, which overrides the flow file's own when
  // they load it again.
  std::vector<std::string> common{"--log-file", config.logFile, "--log-format", o.logFormat};
  for (const std::string &a : pluginArguments(o)) common.push_back(a);
  common.push_back(o.file);
  return supervise(config, common);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "broker: runs a message broker from a flow file (JSON): defines its queues on the queue manager, starts one\n"
      "process per execution group, loads the node plug-ins from the plug-in path (then from the\n"
      "installation's lib/timernodes/plugins) and runs the flows until SIGINT or SIGTERM. Every mistake in\n"
      "the flow file is reported before anything starts (docs/flow-file.md; the timer nodes: docs/nodes.md).\n"
      "Queue managers live in $QMGR_DATA_DIR (default ./qmdata); the log goes to the console and to the\n"
      "flow file's logFile (default: BROKER.log in that directory)."};
  Options o;
  app.add_option("flowfile", o.file, "The flow file")->required();
  app.add_flag("--check", o.check, "Check the flow file and the plug-in nodes it uses, then stop");
  app.add_flag("--strict", o.strict,
               "Treat warnings (attribute values that are most likely typos) as mistakes");
  // Taking one value per flag keeps the flow file from being swallowed as a second path in "broker
  // -p plugins flow.json".
  app.add_option("-p,--plugin-path", o.pluginPath,
                 "A plug-in directory or file, searched before the flow file's pluginPath (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--log-file", o.logFile, "Log to this file instead of the flow file's logFile");
  app.add_option("--log-format", o.logFormat,
                 "text: one line per entry (UTC time, severity, process, message number, text, inserts); "
                 "json: one JSON object per line, for log shippers")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  // An empty group name hides an option from the help text.
  app.add_option("--group", o.group, "Run this execution group (the broker starts these itself)")->group("");
  app.add_flag("--probe", o.probe, "Report what the plug-ins reject in the flow file")->group("");
  // This macro returns from main itself after --help or a parse error.
  CLI11_PARSE(app, argc, argv);
  // Set before the role is chosen, so it holds in every kind of process.
  broker::setLogFormat(o.logFormat == "json" ? broker::LogFormat::json : broker::LogFormat::text);

  if (o.probe) return runProbe(o);
  if (!o.group.empty()) return runGroupProcess(o);
  return runBroker(o);
}

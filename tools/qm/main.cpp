// qm: defines, lists, counts and deletes queues, puts, gets and browses messages, and runs a
// command per message (consume) on a queue manager of this machine. Rendering of messages is in
// format.cpp; the queue manager itself is libqmgr.
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "format.hpp"
#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"

namespace {

// A failed command ends with exitError, whether it threw Error or another exception. exitNoMessage
// comes from get alone, so a caller can tell an empty queue from a failed call; consume returns 0
// when it runs out of messages. Command-line errors leave main before this, with the status CLI11
// chooses.
constexpr int exitError = 1;
constexpr int exitNoMessage = 2;

// Reported to the user as "qm: <text>", exit status 1.
struct Error {
  std::string text;
};

std::string reason(MQLONG rc) { return std::string(MQReasonText(rc)) + " (" + std::to_string(rc) + ")"; }

// Has to run before a name goes into an MQI field: Session and put copy it with memcpy by its own
// length, and the object name fields hold 48 bytes, so a longer name would write past the end.
void checkQueueName(const std::string &name) {
  if (!qmgr::validQueueName(name))
    throw Error{"invalid queue name '" + name + "': 1 to 48 characters of A-Z a-z 0-9 . _ % /"};
}

// The qmgr admin calls give back a reason code without a completion code, so everything other than
// MQRC_NONE counts as failure here. The MQI calls below are judged by their completion code
// instead, which lets warnings through.
void checkAdmin(MQLONG rc, const std::string &what) {
  if (rc != MQRC_NONE) throw Error{what + " failed: " + reason(rc)};
}

// A connection and one open queue, closed and disconnected when it goes.
class Session {
 public:
  // Connects, then opens the queue with the caller's MQOO options. Both names are checked first
  // because the memcpy calls below trust their lengths; the zeroed name buffer and the defaults in
  // MQOD fill what a shorter name leaves. A warning from either call is accepted, as just
  // MQCC_FAILED throws.
  Session(const std::string &qmgr, const std::string &queue, MQLONG options) : queue_(queue) {
    if (!qmgr::validQueueManagerName(qmgr))
      throw Error{"invalid queue manager name '" + qmgr + "'"};
    checkQueueName(queue);
    MQCHAR name[MQ_Q_MGR_NAME_LENGTH] = {};
    std::memcpy(name, qmgr.data(), qmgr.size());
    MQLONG cc, rc;
    MQCONN(name, &hconn_, &cc, &rc);
    if (cc == MQCC_FAILED) throw Error{"cannot connect to queue manager '" + qmgr + "': " + reason(rc)};
    MQOD od = MQOD_DEFAULT;
    std::memcpy(od.ObjectName, queue.data(), queue.size());
    MQOPEN(hconn_, &od, options, &hobj_, &cc, &rc);
    if (cc == MQCC_FAILED) {
      // A constructor that throws never gets its destructor run, so the connection made above has
      // to be ended here, before the throw.
      disconnect();
      throw Error{"cannot open queue '" + queue + "': " + reason(rc)};
    }
  }
  // Runs only for a fully built Session, so both handles are valid. The queue is closed before the
  // disconnect because the object handle belongs to the connection. The codes are ignored: a
  // destructor may be running during another throw and has nobody to report to.
  ~Session() {
    MQLONG cc, rc;
    MQCLOSE(hconn_, &hobj_, MQCO_NONE, &cc, &rc);
    disconnect();
  }
  MQHCONN hconn() const { return hconn_; }
  MQHOBJ hobj() const { return hobj_; }
  const std::string &queue() const { return queue_; }

 private:
  void disconnect() {
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
  }
  std::string queue_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
};

struct Ids {
  std::string msgId, correlId;
};

void setId(const std::string &hex, MQBYTE *field, const char *what) {
  std::string message;
  if (!qm::parseIdOption(what, hex, field, MQ_MSG_ID_LENGTH, message)) throw Error{message};
}

// MQI character fields are blank-padded and need no terminator, so a text that fills the field
// exactly is accepted. With a size of 8, "MQSTR" becomes the five letters and three blanks. The
// blanks go in first and the text over them.
void padded(MQCHAR *field, std::size_t size, const std::string &text, const char *what) {
  if (text.size() > size) throw Error{std::string(what) + " is longer than " + std::to_string(size)};
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), text.size());
}

std::string readFile(const std::string &path) {
  std::ifstream in;
  // stream points either at standard input or at in, which is declared outside the if so that it
  // is still open when the body is read below. The bytes are taken unformatted, so line ends and
  // zero bytes reach the message unchanged.
  std::istream *stream = &std::cin;
  if (path != "-") {
    in.open(path, std::ios::binary);
    if (!in) throw Error{"cannot read '" + path + "': " + std::strerror(errno)};
    stream = &in;
  }
  std::string body((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
  if (stream->bad()) throw Error{"cannot read '" + path + "'"};
  return body;
}

struct PutArgs {
  std::string queue, body, file, format = "MQSTR", replyTo;
  Ids ids;
  MQLONG expiry = MQEI_UNLIMITED, priority = MQPRI_PRIORITY_AS_Q_DEF;
  bool nonPersistent = false;
};

// Checks the arguments and builds the body and descriptor before opening the Session, so a bad
// option or unreadable file is reported without connecting. bodyGiven says whether the argument
// was present, not whether it has content, which makes an empty body a valid message.
int put(const std::string &qmgr, const PutArgs &a, bool bodyGiven) {
  // The two flags are equal in exactly the two wrong cases: both true when a body and a file are
  // given, both false when neither is.
  if (bodyGiven == !a.file.empty()) throw Error{"put takes a body or --file, not both and not neither"};
  // MQEI_UNLIMITED is -1 and the one value below 1 that passes; 0 and -2 are refused. The unit is
  // tenths of a second, so 50 means five seconds.
  if (a.expiry <= 0 && a.expiry != MQEI_UNLIMITED) throw Error{"--expiry must be positive"};
  std::string body = bodyGiven ? a.body : readFile(a.file);
  // MQPUT takes the length as a signed 32-bit MQLONG. Without this limit the cast in the call
  // below could turn a larger size into a negative or shortened length.
  if (body.size() > INT32_MAX) throw Error{"the body is too large"};
  MQMD md = MQMD_DEFAULT;
  if (!a.ids.msgId.empty()) setId(a.ids.msgId, md.MsgId, "--msgid");
  if (!a.ids.correlId.empty()) setId(a.ids.correlId, md.CorrelId, "--correlid");
  padded(md.Format, MQ_FORMAT_LENGTH, a.format, "--format");
  if (!a.replyTo.empty()) {
    checkQueueName(a.replyTo);
    std::memcpy(md.ReplyToQ, a.replyTo.data(), a.replyTo.size());
  }
  md.Expiry = a.expiry;
  md.Priority = a.priority;
  // Persistence is set explicitly either way, so a queue's default persistence does not decide it
  // for messages put here. Priority differs: its default of MQPRI_PRIORITY_AS_Q_DEF leaves the
  // choice to the queue.
  md.Persistence = a.nonPersistent ? MQPER_NOT_PERSISTENT : MQPER_PERSISTENT;

  Session session(qmgr, a.queue, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING);
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = MQPMO_NO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
  MQLONG cc, rc;
  MQPUT(session.hconn(), session.hobj(), &md, &pmo, static_cast<MQLONG>(body.size()), body.data(),
        &cc, &rc);
  if (cc == MQCC_FAILED) throw Error{"put to '" + a.queue + "' failed: " + reason(rc)};
  if (cc == MQCC_WARNING) std::cerr << "qm: warning: " << reason(rc) << "\n";
  // Read from md after the call, because MQPUT stores the id it generated there when none was
  // given. Warnings go to standard error, which keeps this line alone on standard output.
  std::cout << "MsgId: " << qm::toHex(md.MsgId, MQ_MSG_ID_LENGTH) << "\n";
  return 0;
}

struct GetArgs {
  std::string queue;
  Ids ids;
  MQLONG waitMs = 0;
  long count = 1;
  bool all = false;
};

// Gets or browses messages and prints each (as text, or one JSON object a line); exit status 2
// when there was none.
int get(const std::string &qmgr, const GetArgs &a, bool browse, bool json) {
  if (a.waitMs < MQWI_UNLIMITED) throw Error{"--wait must be milliseconds or -1 for unlimited"};
  if (a.count < 1) throw Error{"--count must be at least 1"};
  // Holds the wanted ids for the whole run. matchOptions names just the ids that were given, so an
  // id left at its default plays no part in the selection; with both given, a message has to match
  // both.
  MQMD match = MQMD_DEFAULT;
  MQLONG matchOptions = MQMO_NONE;
  if (!a.ids.msgId.empty()) {
    setId(a.ids.msgId, match.MsgId, "--msgid");
    matchOptions |= MQMO_MATCH_MSG_ID;
  }
  if (!a.ids.correlId.empty()) {
    setId(a.ids.correlId, match.CorrelId, "--correlid");
    matchOptions |= MQMO_MATCH_CORREL_ID;
  }
  Session session(qmgr, a.queue, (browse ? MQOO_BROWSE : MQOO_INPUT_SHARED) | MQOO_FAIL_IF_QUIESCING);
  std::vector<char> buffer(64 * 1024);
  long shown = 0;
  // Leaves the loop at the count, or through the break when the queue has nothing more that
  // matches. With --all the count is not looked at, so that break is the normal end.
  while (a.all || shown < a.count) {
    // A fresh copy for each call, since MQGET overwrites the descriptor with that of the message
    // it returns. Reusing it would make the next call look for the previous message's ids.
    MQMD md = match;
    MQGMO gmo = MQGMO_DEFAULT;
    // shown drives the options. Until a message has been printed, a browse starts at the front and
    // --wait applies; after that the browse moves on from its cursor and an empty queue ends the
    // loop at once. With --wait 5000 --count 3, the first message may take five seconds, while the
    // other two are taken if they are already there.
    gmo.Options = MQGMO_NO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING |
                  (browse ? (shown ? MQGMO_BROWSE_NEXT : MQGMO_BROWSE_FIRST) : 0) |
                  (a.waitMs != 0 && shown == 0 ? MQGMO_WAIT : 0);
    gmo.WaitInterval = a.waitMs;
    gmo.MatchOptions = matchOptions;
    MQLONG length = 0, cc, rc;
    MQGET(session.hconn(), session.hobj(), &md, &gmo, static_cast<MQLONG>(buffer.size()),
          buffer.data(), &length, &cc, &rc);
    // The message did not fit and was left where it is, and length holds its full size. A
    // 100000-byte message fails with the first 65536-byte buffer, which then grows to 100000 for
    // the retry. shown is unchanged, so the retry uses the same browse and wait options.
    if (cc == MQCC_WARNING && rc == MQRC_TRUNCATED_MSG_FAILED) {
      buffer.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (cc == MQCC_FAILED && rc == MQRC_NO_MSG_AVAILABLE) break;
    if (cc == MQCC_FAILED) throw Error{"get from '" + a.queue + "' failed: " + reason(rc)};
    // A view into buffer, not a copy: it has to be rendered before the next MQGET or resize. The
    // length is that of the returned data, as the buffer is usually longer than the message.
    const std::string_view body(buffer.data(), static_cast<std::size_t>(gmo.ReturnedLength));
    if (json) {
      std::cout << qm::messageJson(md, body) << "\n";
      ++shown;
      continue;
    }
    // The increment is part of the test: the first message sees 0 and prints no separator, later
    // ones get a blank line before them. JSON output skips this, so it stays at one object per
    // line.
    if (shown++) std::cout << "\n";
    std::cout << qm::describeMessage(md, body);
  }
  if (shown == 0) {
    std::cerr << "qm: no message on '" << a.queue << "'\n";
    return exitNoMessage;
  }
  return 0;
}

struct ConsumeArgs {
  std::string queue;
  std::vector<std::string> command;
  MQLONG waitMs = MQWI_UNLIMITED;
  long count = 0;  // 0: no limit
};

// Runs the command with the body on its standard input and the message's ids in its environment;
// returns its exit status (128 + the signal when a signal ended it).
int runCommand(const std::vector<std::string> &command, std::string_view body, const MQMD &md,
               const std::string &queue) {
  int input[2];
  if (pipe(input) != 0) throw Error{std::string("cannot make a pipe: ") + std::strerror(errno)};
  // execvp wants writable char pointers ending in a null one. storage owns the strings argv points
  // into, so it must not change or go out of scope before the exec.
  std::vector<std::string> storage(command);
  std::vector<char *> argv;
  for (std::string &a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string msgId = qm::toHex(md.MsgId, MQ_MSG_ID_LENGTH);
  const std::string correlId = qm::toHex(md.CorrelId, MQ_CORREL_ID_LENGTH);
  pid_t pid = fork();
  if (pid < 0) throw Error{std::string("cannot start the command: ") + std::strerror(errno)};
  // In the child, the pipe's read end becomes standard input and both original descriptors are
  // closed. The write end matters most: while the child kept its own copy, the command would never
  // see the end of its input.
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    close(input[1]);
    setenv("QM_MSGID", msgId.c_str(), 1);
    setenv("QM_CORRELID", correlId.c_str(), 1);
    setenv("QM_QUEUE", queue.c_str(), 1);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "qm: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // Reached when execvp fails, as it does not return otherwise. _exit skips exit handlers and
    // the flushing of stdio buffers copied from the parent, which still owns both. 127 is the
    // shell's status for a command not found; consume sees it as a failed command and backs the
    // get out.
    _exit(127);
  }
  close(input[0]);
  // A command that does not read all of its input must not end qm with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // A write to a pipe may take just part of the data, so done advances by what was accepted. An
  // interrupted write is repeated; another error, such as EPIPE from a command that stopped
  // reading, ends the feeding, and the command's exit status still decides the outcome. An empty
  // body skips the loop.
  for (std::size_t done = 0; done < body.size();) {
    ssize_t n = write(input[1], body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Has to come before waitpid: a command that reads to the end of its input would otherwise wait
  // for more while qm waits for it to exit.
  close(input[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit status of 3 gives 3, and a command ended by SIGTERM (15) gives 128 + 15 = 143, so
  // death by a signal is not taken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gets each message under syncpoint and runs the command on it: the get is committed when the
// command succeeds and backed out (the message stays on the queue) when it fails, which also
// ends qm with status 1. Ends after --count messages, or when --wait passes without one.
int consume(const std::string &qmgr, const ConsumeArgs &a) {
  if (a.command.empty()) throw Error{"consume needs a command after --"};
  if (a.waitMs < MQWI_UNLIMITED) throw Error{"--wait must be milliseconds or -1 for unlimited"};
  if (a.count < 0) throw Error{"--count must be 0 (no limit) or more"};
  Session session(qmgr, a.queue, MQOO_INPUT_SHARED | MQOO_FAIL_IF_QUIESCING);
  std::vector<char> buffer(64 * 1024);
  // done counts committed messages, and the loop has no increment of its own because a retry after
  // a short buffer must not count. A count of 0 removes the limit; the loop then ends when the
  // wait runs out or something fails.
  for (long done = 0; a.count == 0 || done < a.count;) {
    // Reset each round: MQGET leaves the last message's ids in the descriptor, and the default
    // match options would then select by them.
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    // Unlike get, the wait applies to every message. -1 waits without limit, a positive value ends
    // the loop after that much quiet, and 0 sets no wait, so the run stops once the queue is
    // empty.
    gmo.Options = MQGMO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING | (a.waitMs != 0 ? MQGMO_WAIT : 0);
    gmo.WaitInterval = a.waitMs;
    MQLONG length = 0, cc, rc;
    MQGET(session.hconn(), session.hobj(), &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length,
          &cc, &rc);
    // The message is still on the queue after this warning, so nothing needs backing out before
    // the retry with a buffer of its full length.
    if (cc == MQCC_WARNING && rc == MQRC_TRUNCATED_MSG_FAILED) {
      buffer.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (cc == MQCC_FAILED && rc == MQRC_NO_MSG_AVAILABLE) break;
    if (cc == MQCC_FAILED) throw Error{"get from '" + a.queue + "' failed: " + reason(rc)};
    int status = runCommand(a.command, std::string_view(buffer.data(), static_cast<std::size_t>(gmo.ReturnedLength)),
                            md, a.queue);
    if (status != 0) {
      MQBACK(session.hconn(), &cc, &rc);
      throw Error{"the command ended with status " + std::to_string(status) + " for message " +
                  qm::toHex(md.MsgId, MQ_MSG_ID_LENGTH) + "; it stays on '" + a.queue + "'"};
    }
    // Commits one message at a time, after its command has succeeded and before the next get, so a
    // later failure cannot undo it. If this commit fails, the command has already done its work,
    // so a command should cope with meeting the same message twice.
    MQCMIT(session.hconn(), &cc, &rc);
    if (cc == MQCC_FAILED) throw Error{"commit of the get from '" + a.queue + "' failed: " + reason(rc)};
    ++done;
  }
  return 0;
}

void idOptions(CLI::App *cmd, Ids &ids, const char *verb) {
  cmd->add_option("--msgid", ids.msgId, std::string(verb) + " the message with this MsgId (" + qm::ID_FORM + ")");
  cmd->add_option("--correlid", ids.correlId,
                  std::string(verb) + " the message with this CorrelId (" + qm::ID_FORM + ")");
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"qm: look after the queues of a queue manager and the messages on them.\n"
               "Queue managers live in $QMGR_DATA_DIR (default ./qmdata). Ids are shown and taken\n"
               "in hex, 48 digits at most, shorter ones padded with zeros."};
  // Exactly one subcommand must be named. The dispatch after the parse relies on it: whatever
  // matches none of its tests has to be get or browse.
  app.require_subcommand(1);
  std::string qmgr;
  app.add_option("-m,--qmgr", qmgr, "Queue manager name")->envname("QMGR_NAME")->required();
  bool json = false;
  app.add_flag("--json", json,
               "get, browse, list and count print one JSON object per line (ids and non-text bodies in hex)");

  qmgr::QueueDefinition definition;
  bool replace = false, nonPersistentQueue = false;
  auto *define = app.add_subcommand("define", "Define a queue (creating the queue manager if new)");
  define->add_option("queue", definition.name, "Queue name")->required();
  define->add_option("--max-depth", definition.maxDepth, "Most messages the queue holds")
      ->check(CLI::PositiveNumber);
  define->add_option("--max-length", definition.maxMessageLength, "Longest message, in bytes")
      ->check(CLI::NonNegativeNumber);
  define->add_option("--priority", definition.defaultPriority, "Default priority")
      ->check(CLI::Range(0, MQPRI_MAX));
  define->add_flag("--non-persistent", nonPersistentQueue, "Messages are non-persistent by default");
  define->add_flag("--replace", replace, "Update the attributes of an existing queue");

  std::string queue;
  bool purge = false;
  auto *remove = app.add_subcommand("delete", "Delete a queue");
  remove->add_option("queue", queue, "Queue name")->required();
  remove->add_flag("--purge", purge, "Also when it holds messages, which are lost");

  auto *list = app.add_subcommand("list", "List the queues with their depths");
  auto *count = app.add_subcommand("count", "Print how many messages a queue holds");
  count->add_option("queue", queue, "Queue name")->required();

  PutArgs putArgs;
  auto *putCmd = app.add_subcommand("put", "Put one message");
  putCmd->add_option("queue", putArgs.queue, "Queue name")->required();
  auto *bodyOption = putCmd->add_option("body", putArgs.body, "Message body");
  putCmd->add_option("-f,--file", putArgs.file, "Take the body from a file ('-': standard input)");
  idOptions(putCmd, putArgs.ids, "Put");
  putCmd->add_option("--expiry", putArgs.expiry, "Lifetime in tenths of a second (-1 unlimited)");
  putCmd->add_option("--priority", putArgs.priority, "Priority 0-9 (-1: the queue's default)")
      ->check(CLI::Range(-1, MQPRI_MAX));
  putCmd->add_option("--format", putArgs.format, "Format name, up to 8 characters")
      ->capture_default_str();
  putCmd->add_option("--reply-to", putArgs.replyTo, "Reply-to queue");
  putCmd->add_flag("--non-persistent", putArgs.nonPersistent, "Put a non-persistent message");

  GetArgs getArgs;
  auto *getCmd = app.add_subcommand("get", "Get (remove) messages and print them");
  auto *browseCmd = app.add_subcommand("browse", "Print messages without removing them");
  // Both commands write into the same getArgs, which works because a run has just one subcommand.
  // After the parse, browseCmd->parsed() tells which of them it was.
  for (auto *cmd : {getCmd, browseCmd}) {
    cmd->add_option("queue", getArgs.queue, "Queue name")->required();
    idOptions(cmd, getArgs.ids, cmd == getCmd ? "Get" : "Browse");
    cmd->add_option("-w,--wait", getArgs.waitMs,
                    "Wait this many milliseconds for a first message (-1: unlimited)");
    cmd->add_option("-n,--count", getArgs.count, "How many messages at most")->capture_default_str();
    cmd->add_flag("-a,--all", getArgs.all, "Every message there is");
  }

  ConsumeArgs consumeArgs;
  auto *consumeCmd = app.add_subcommand(
      "consume", "Run a command for each message, with its body on standard input and QM_MSGID,\n"
                 "QM_CORRELID and QM_QUEUE in its environment: qm consume QUEUE -- COMMAND [ARGS...].\n"
                 "A message is removed once its command succeeds; a failing command leaves it on the\n"
                 "queue and ends qm with status 1");
  consumeCmd->add_option("queue", consumeArgs.queue, "Queue name")->required();
  consumeCmd->add_option("command", consumeArgs.command, "The command and its arguments (after --)")->required();
  consumeCmd->add_option("-w,--wait", consumeArgs.waitMs,
                         "Stop when no message came for this many milliseconds (default -1: never stop)")
      ->capture_default_str();
  consumeCmd->add_option("-n,--count", consumeArgs.count, "Stop after this many messages (0: no limit)")
      ->capture_default_str();

  // Returns from main on a parse error and also for --help, so nothing below runs in those cases.
  // The bound variables hold their final values after this line.
  CLI11_PARSE(app, argc, argv);

  try {
    if (*define) {
      checkQueueName(definition.name);
      definition.defaultPersistence = nonPersistentQueue ? MQPER_NOT_PERSISTENT : MQPER_PERSISTENT;
      checkAdmin(qmgr::defineQueue(qmgr, definition, replace), "define of '" + definition.name + "'");
    } else if (*remove) {
      checkQueueName(queue);
      checkAdmin(qmgr::deleteQueue(qmgr, queue, purge), "delete of '" + queue + "'");
    } else if (*list) {
      std::vector<qmgr::QueueStatus> queues;
      checkAdmin(qmgr::listQueues(qmgr, queues), "list of queue manager '" + qmgr + "'");
      for (const auto &q : queues) {
        if (json)
          std::cout << nlohmann::ordered_json{{"queue", q.definition.name}, {"depth", q.depth},
                                              {"uncommitted", q.uncommitted}, {"maxDepth", q.definition.maxDepth},
                                              {"maxMessageLength", q.definition.maxMessageLength}}
                           .dump()
                    << "\n";
        else
          std::cout << q.definition.name << "  depth " << q.depth << "  uncommitted " << q.uncommitted
                    << "  max-depth " << q.definition.maxDepth << "\n";
      }
    } else if (*count) {
      checkQueueName(queue);
      qmgr::QueueStatus status;
      checkAdmin(qmgr::queueStatus(qmgr, queue, status), "count of '" + queue + "'");
      if (json)
        std::cout << nlohmann::ordered_json{{"queue", queue}, {"depth", status.depth}}.dump() << "\n";
      else
        std::cout << status.depth << "\n";
    } else if (*putCmd) {
      // The option's count separates an empty body argument from a missing one; testing
      // putArgs.body for emptiness would treat them alike.
      return put(qmgr, putArgs, bodyOption->count() > 0);
    } else if (*consumeCmd) {
      return consume(qmgr, consumeArgs);
    } else {
      return get(qmgr, getArgs, browseCmd->parsed(), json);
    }
    return 0;
  } catch (const Error &e) {
    std::cerr << "qm: " << e.text << "\n";
    return exitError;
  } catch (const std::exception &e) {
    std::cerr << "qm: " << e.what() << "\n";
    return exitError;
  }
}

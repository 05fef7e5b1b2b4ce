// The C++ host API of the broker runtime, for the broker program and for tests: load node plug-ins,
// build flows of nodes and connections, build and deliver messages, read the broker log.
// The plug-in interface itself (the cni/cci C functions) is declared in broker/cni.h.
#ifndef BROKER_HOST_HPP
#define BROKER_HOST_HPP

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/cni.h"

namespace broker {

// ---- Wide strings ----
// UTF-8 <-> CciChar; malformed input throws std::invalid_argument.
std::u16string wide(std::string_view utf8);
std::string narrow(std::u16string_view ucs);
std::string narrow(const CciChar *ucs);  // zero-terminated; null gives ""

// ---- Reports: log entries and exceptions share one record ----
struct Report {
  int type = CCI_LOG_ERROR;
  std::string file;
  int line = 0;
  std::string function;
  std::string messageSource;  // UTF-8
  int messageNumber = 0;
  std::string traceText;
  std::vector<std::string> inserts;
};

// The exception cciThrowException raises. Plug-ins let it pass; the broker catches it.
class Exception : public std::exception {
 public:
  explicit Exception(Report report);
  const Report &report() const { return report_; }
  const char *what() const noexcept override { return what_.c_str(); }

 private:
  Report report_;
  std::string what_;
};

// ---- Broker log ----
// Every entry goes, one line each, to standard error (unless turned off) and to the log file when
// one is set, in one format for the plug-ins' entries (cciLog) and the programs' own (writeLog):
//   2026-12-24T15:12:01.123Z ERROR BROKER/default[4711] KELPIE_timer 12 "trace text" [ins, ...] (create:154 fn)
//   2026-12-24T15:12:01.123Z INFO BROKER[4710] execution group default started as process 4711
// that is, the UTC time, the severity (ERROR, WARNING or INFO), the process (its log name and
// pid), then the message source and number, the text and the inserts where there are any, and
// where the entry was made. LogFormat::json writes one JSON object per line instead, with the
// keys time, severity, process, pid, text and, where there are any, source, number, inserts,
// file, line and function.
// Entries are kept in memory only while a capture is on (tests, the flow check): a broker that
// runs for months must not keep its log in memory.
enum class LogFormat { text, json };
void setLogFormat(LogFormat format);
void setLogProcess(const std::string &name);  // the process's name in each line; default "broker"
void setLogToStderr(bool on);
// Appends to this file from now on ("" closes it); created private to the user (0600). Throws
// std::runtime_error when it cannot be opened.
void setLogFile(const std::string &path);
// Writes an entry of the program's own (type CCI_LOG_*, a text, no message number) or a whole one.
void writeLog(int type, const std::string &text);
void writeLog(const Report &entry);

void captureLog(bool on);
std::vector<Report> logEntries();  // the entries kept since the capture began or the last clearLog
void clearLog();

// ---- Broker settings reported by cniGetBrokerInfo (the message-flow name is the node's flow's) ----
struct BrokerNames {
  std::string broker = "BROKER";
  std::string executionGroup = "default";
  std::string queueManager = "QM1";
};
void setBrokerNames(const BrokerNames &names);
BrokerNames brokerNames();

// ---- Control channel (the handlers plug-ins register with cniRegisterControlHandler) ----
// Serves requests on a Unix socket at `path` (made mode 0600; its folder must exist and should be
// 0700), one request per connection, on a thread of its own. A peer whose user, read from the
// socket's peer credentials, is neither this process's user nor root is refused, and `refused`
// (when given) is told who it was. A stale socket at `path` is replaced. Throws
// std::runtime_error when the socket cannot be made.
void startControlChannel(const std::string &path, std::function<void(const std::string &)> refused = {});
// Stops the thread and removes the socket; nothing when no channel runs.
void stopControlChannel();
// Runs one request line in this process, as the channel would, and returns the whole reply.
std::string controlRequest(std::string_view request);

// ---- Plug-ins, factories and node classes ----
// Loads a node plug-in (.so) and calls its entry point; returns its factory. Throws
// std::runtime_error when the library or its entry point is missing, and lets a broker
// Exception raised by the entry point pass. The library stays loaded for the process's life.
CciFactory *loadPlugin(const std::string &path);

struct NodeClass {
  std::string factory;
  std::string name;
  CciFactory *factoryObject = nullptr;
  const CniNodeFunctionTable *table = nullptr;  // the table the plug-in passed, as it passed it
};
std::vector<std::string> factoryNames();
std::vector<NodeClass> nodeClasses();
std::optional<NodeClass> findNodeClass(std::string_view name);

// ---- Messages ----
using MessageId = std::array<CciByte, 24>;

// The descriptor fields the host puts into (and reads back from) the "MQMD" folder.
struct Mqmd {
  MessageId msgId{};
  MessageId correlId{};
  std::string format = "MQSTR   ";
  std::string replyToQ;
  std::string replyToQMgr;
  std::string putApplName;
  std::int32_t report = 0;
  std::int32_t msgType = 8;
  std::int32_t expiry = -1;
  std::int32_t feedback = 0;
  std::int32_t encoding = 273;
  std::int32_t codedCharSetId = 1208;
  std::int32_t priority = 0;
  std::int32_t persistence = 0;
  std::int32_t backoutCount = 0;
};

// What a message is built from: the descriptor (unless withMqmd is false) and a body given as
// bytes for a parser, "XML" or "none" (BLOB). An empty body under "none" gives an empty BLOB.
struct MessageDraft {
  Mqmd mqmd;
  bool withMqmd = true;
  std::string parser = "XML";
  std::string body;
};

// A message owned by the host, with its own message context (and so its own Environment tree).
class Message {
 public:
  Message();  // an empty tree: a root with no children
  // Builds the tree from draft; a body the parser rejects throws Exception (trace text = the
  // parser's message), an unknown parser std::invalid_argument.
  static Message build(const MessageDraft &draft);
  ~Message();
  Message(Message &&other) noexcept;
  Message &operator=(Message &&other) noexcept;
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

  CciMessage *get() const { return message_; }
  CciElement *root() const;
  CciMessage *environment() const;
  // The copy of another message's tree (and of its Environment tree) in a new context.
  static Message copyOf(CciMessage *message);

  std::string bytes() const;   // cniWriteBuffer's result; throws Exception when it fails
  std::string render() const;  // the tree as text (see render below)
  std::optional<Mqmd> mqmd() const;  // read back from the "MQMD" folder, when there is one

 private:
  CciMessage *message_ = nullptr;
};

// The tree under element as indented text, one element per line: the name, "(0x…)" for an element
// type other than folder, value or named value, and " = value" for a value (CHARACTER quoted,
// byte and bit arrays as x'hex', the other types in their text form).
std::string render(CciElement *element);

// ---- Flows ----
class Flow;

// A node created through its class's function table.
class Node {
 public:
  const std::string &name() const { return name_; }
  const std::string &className() const { return className_; }
  CciNode *object() const { return object_; }
  CciContext *context() const;

  // The function table's attribute entries; each returns the table's return code.
  int setAttribute(std::string_view name, std::string_view value);
  int getAttribute(std::string_view name, std::string &value, int bufferSize = 1024);
  // getAttributeName for index 0, 1, … until it returns non-zero; bufferSize per call.
  std::vector<std::string> attributeNames(int bufferSize = 256);
  std::vector<std::string> inputTerminals() const;
  std::vector<std::string> outputTerminals() const;

 private:
  friend class Flow;
  Node(std::string name, std::string className, CciNode *object)
      : name_(std::move(name)), className_(std::move(className)), object_(object) {}
  std::string name_;
  std::string className_;
  CciNode *object_;
};

// What reached a capture node: a copy of the tree, its serialised bytes, and the Environment.
struct Captured {
  Message message;
  std::string bytes;
  std::string environment;  // the Environment tree rendered
};

// What a capture node keeps of each message that reaches it: a Captured record, or only the count
// (a node that takes the message and costs nothing, for measuring the nodes before it).
enum class Keep { copies, count };

// A built-in node with one input terminal "in" that records every message that reaches it.
class Capture {
 public:
  const std::string &name() const { return name_; }
  CciNode *object() const { return object_; }
  std::size_t count() const;  // the messages that reached it since the last clear()
  // Stays valid until clear(); a counting capture keeps none, so any index is out of range.
  const Captured &at(std::size_t index) const;
  void clear();

 private:
  friend class Flow;
  friend struct CaptureAccess;
  Capture(std::string name, Keep keep) : name_(std::move(name)), keep_(keep) {}
  std::string name_;
  Keep keep_;
  CciNode *object_ = nullptr;
  mutable std::mutex mutex_;
  std::size_t counted_ = 0;
  std::deque<Captured> captured_;
};

// What a delivery ended with: delivered, or a broker exception raised with its data.
struct Outcome {
  std::optional<Report> exception;
  bool delivered() const { return !exception; }
};

// A message flow: owns its nodes (deleteNodeContext runs when a node is removed or the flow ends).
class Flow {
 public:
  explicit Flow(std::string name = "flow");
  ~Flow();
  Flow(const Flow &) = delete;
  Flow &operator=(const Flow &) = delete;

  const std::string &name() const { return name_; }

  // Creates a node of the class (createNodeContext with a new node object). The name defaults to
  // "Class#n"; no attribute is set, not even "label". Unknown class: std::invalid_argument; an
  // exception raised by createNodeContext passes as Exception.
  Node &create(std::string_view className, std::string_view nodeName = {});
  // Calls cls's createNodeContext with another class name, as a broker with a stale table would.
  Node &create(const NodeClass &cls, std::string_view className, std::string_view nodeName = {});
  void remove(Node &node);
  Capture &capture(std::string_view name, Keep keep = Keep::copies);

  // Connects an output terminal of `from` to the input terminal of `to`; a missing terminal
  // throws std::invalid_argument.
  void connect(Node &from, std::string_view outTerminal, Node &to, std::string_view inTerminal = "in");
  void connect(Node &from, std::string_view outTerminal, Capture &to);

  // Delivers a message to the node's "in" terminal (evaluate with fresh destination and exception
  // lists). A body the parser rejects is reported as an exception and evaluate is not called; a
  // node without an "in" terminal throws std::invalid_argument.
  Outcome deliver(Node &node, const MessageDraft &draft);
  Outcome deliver(Node &node, Message &message);

 private:
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace broker

#endif  // BROKER_HOST_HPP

// Connections, queue definitions and handles: connect and disconnect, name rules, defining,
// opening, closing and deleting queues. Message traffic is tested in messages_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include "../temp_folder.hpp"
#include "qm_fixture.hpp"

namespace qmtest {
namespace {

using ConnectTest = QueueManagerTest;

TEST_F(ConnectTest, ConnectAndDisconnect) {
  EXPECT_GT(client.hconn, 0);
  Client second(kQmgr);
  EXPECT_GT(second.hconn, 0);
  // A second connection to the same queue manager, even from the same thread, is a separate one
  // with its own handle.
  EXPECT_NE(second.hconn, client.hconn);
  EXPECT_EQ(second.disconnect(), kOk);
  EXPECT_EQ(second.hconn, MQHC_UNUSABLE_HCONN);
  // A disconnect overwrites the client's handle with MQHC_UNUSABLE_HCONN, so the old number is
  // saved first and put back. The second disconnect then really presents a handle that has been
  // used up.
  MQHCONN stale = client.hconn;
  EXPECT_EQ(client.disconnect(), kOk);
  client.hconn = stale;
  EXPECT_EQ(client.disconnect(), failedWith(MQRC_HCONN_ERROR));
  client.hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj;
  // A Client made without a name holds no connection, so the open fails on the handle before the
  // queue name can matter.
  EXPECT_EQ(Client().open("Q1", MQOO_OUTPUT, hobj), failedWith(MQRC_HCONN_ERROR));
}

TEST_F(ConnectTest, QueueManagerNamesThatAreRejected) {
  // A well-formed name with no store behind it gets the same reason as a malformed one. The store
  // is a file named after the queue manager, so names with dots or slashes could point outside the
  // data folder. The last name has 49 characters, one more than the field holds.
  const char *names[] = {"", "NOSUCHQM", "..", ".hidden", "a/b", "../TESTQM", "with space",
                         "0123456789012345678901234567890123456789012345678"};
  for (const char *name : names) {
    Client c;
    EXPECT_EQ(c.connect(name), failedWith(MQRC_Q_MGR_NAME_ERROR)) << name;
    EXPECT_EQ(c.hconn, MQHC_UNUSABLE_HCONN);
  }
  Codes c;
  MQHCONN h;
  MQCONN(nullptr, &h, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_Q_MGR_NAME_ERROR));

  qmgr::QueueDefinition d;
  d.name = "Q";
  // Defining a queue creates a queue manager that does not exist yet, so the name has to be
  // refused before anything is written. Joined to the data folder, this one would give
  // dataDir/../escape.qm, the path checked next.
  EXPECT_EQ(qmgr::defineQueue("../escape", d), MQRC_Q_MGR_NAME_ERROR);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dataDir) / ".." / "escape.qm"));
}

TEST_F(ConnectTest, AFullFieldNeedsNoTerminator) {
  std::string name(MQ_Q_MGR_NAME_LENGTH, 'M');
  qmgr::QueueDefinition d;
  d.name = std::string(MQ_Q_NAME_LENGTH, 'Q');
  ASSERT_EQ(qmgr::defineQueue(name, d), MQRC_NONE);
  Client c;
  // The array is exactly as long as the name, so no null byte follows it. Code that looked for a
  // terminator would read past the end.
  char field[MQ_Q_MGR_NAME_LENGTH];
  std::memcpy(field, name.data(), sizeof field);
  Codes codes;
  // The handle goes straight into c.hconn, so that the open below runs on this connection.
  MQCONN(field, &c.hconn, &codes.cc, &codes.rc);
  ASSERT_EQ(codes, kOk);
  MQHOBJ hobj;
  EXPECT_EQ(c.open(d.name, MQOO_OUTPUT, hobj), kOk);
}

TEST_F(ConnectTest, OpenFindsOnlyDefinedQueues) {
  // Well-formed names that match no queue, q1 among them because case counts, give
  // MQRC_UNKNOWN_OBJECT_NAME, while malformed ones give MQRC_Q_NAME_ERROR. Options are refused
  // when none is set, when two input modes are combined or when an unknown bit is present.
  struct Case {
    std::string queue;
    MQLONG options;
    Codes expected;
  } cases[] = {
      {"Q1", 0x2810, kOk},
      {"Q1", MQOO_INPUT_AS_Q_DEF | MQOO_BROWSE, kOk},
      {"Q2", MQOO_OUTPUT, failedWith(MQRC_UNKNOWN_OBJECT_NAME)},
      {"q1", MQOO_OUTPUT, failedWith(MQRC_UNKNOWN_OBJECT_NAME)},
      {"", MQOO_OUTPUT, failedWith(MQRC_Q_NAME_ERROR)},
      {"BAD NAME", MQOO_OUTPUT, failedWith(MQRC_Q_NAME_ERROR)},
      {"Q1", 0, failedWith(MQRC_OPTIONS_ERROR)},
      {"Q1", MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE, failedWith(MQRC_OPTIONS_ERROR)},
      {"Q1", MQOO_OUTPUT | 0x40000000, failedWith(MQRC_OPTIONS_ERROR)},
  };
  for (const Case &c : cases) {
    // Zero is neither expected outcome, so the checks below show that the call sets the handle on
    // failure as well as on success.
    MQHOBJ hobj = 0;
    Codes codes = client.open(c.queue, c.options, hobj);
    EXPECT_EQ(codes, c.expected) << c.queue << " " << c.options;
    if (codes == kOk)
      EXPECT_GT(hobj, 0);
    else
      EXPECT_EQ(hobj, MQHO_UNUSABLE_HOBJ);
  }
}

TEST_F(ConnectTest, MalformedObjectDescriptors) {
  MQHOBJ hobj;
  Codes c;
  // client.open takes a queue name and so cannot pass a missing or damaged descriptor; these cases
  // call MQOPEN directly.
  MQOPEN(client.hconn, nullptr, MQOO_OUTPUT, &hobj, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_OD_ERROR));
  MQOD od = objectDescriptor("Q1");
  od.StrucId[0] = 'X';
  MQOPEN(client.hconn, &od, MQOO_OUTPUT, &hobj, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_OD_ERROR));
  // The descriptor is built anew so that the damaged StrucId does not hide the next error.
  od = objectDescriptor("Q1");
  od.ObjectType = 5;
  MQOPEN(client.hconn, &od, MQOO_OUTPUT, &hobj, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_OBJECT_TYPE_ERROR));
  od = objectDescriptor("Q1");
  fill(od.ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH, "OTHERQM");
  MQOPEN(client.hconn, &od, MQOO_OUTPUT, &hobj, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_Q_MGR_NAME_ERROR));
  // Here the descriptor is kept and only the queue manager name changes. Success proves that
  // OTHERQM alone caused the failure above, and that naming the connected queue manager is
  // allowed.
  fill(od.ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH, kQmgr);
  MQOPEN(client.hconn, &od, MQOO_OUTPUT, &hobj, &c.cc, &c.rc);
  EXPECT_EQ(c, kOk);
}

TEST_F(ConnectTest, CloseReleasesTheHandle) {
  MQHOBJ hobj = client.openAll("Q1");
  // MQCLOSE overwrites the variable it is given, so only a copy still carries the old number for
  // the second close and the put.
  MQHOBJ copy = hobj;
  Codes c;
  MQCLOSE(client.hconn, &hobj, MQCO_NONE, &c.cc, &c.rc);
  EXPECT_EQ(c, kOk);
  EXPECT_EQ(hobj, MQHO_UNUSABLE_HOBJ);
  MQCLOSE(client.hconn, &copy, MQCO_NONE, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_HOBJ_ERROR));
  EXPECT_EQ(client.put(copy, "x"), failedWith(MQRC_HOBJ_ERROR));

  // An object handle is only valid on the connection that opened it.
  Client other(kQmgr);
  // The queue is the same one, so the connection is all that differs.
  MQHOBJ foreign = other.openAll("Q1");
  EXPECT_EQ(client.put(foreign, "x"), failedWith(MQRC_HOBJ_ERROR));
}

TEST_F(ConnectTest, DefineListAndDelete) {
  qmgr::QueueDefinition d;
  d.name = "Q1";
  EXPECT_EQ(qmgr::defineQueue(kQmgr, d), MQRC_OBJECT_ALREADY_EXISTS);
  d.maxDepth = 7;
  // With true as the last argument an existing queue is redefined instead of refused; the listing
  // below shows the new depth of 7.
  EXPECT_EQ(qmgr::defineQueue(kQmgr, d, true), MQRC_NONE);
  // A slash is allowed in a queue name, unlike in a queue manager name.
  define("A.QUEUE/1");

  std::vector<qmgr::QueueStatus> queues;
  ASSERT_EQ(qmgr::listQueues(kQmgr, queues), MQRC_NONE);
  ASSERT_EQ(queues.size(), 2u);
  // The list is sorted by name: A.QUEUE/1 was defined after Q1 but comes first.
  EXPECT_EQ(queues[0].definition.name, "A.QUEUE/1");
  EXPECT_EQ(queues[1].definition.name, "Q1");
  EXPECT_EQ(queues[1].definition.maxDepth, 7);

  MQHOBJ hobj = client.openAll("Q1");
  ASSERT_EQ(client.put(hobj, "one"), kOk);
  EXPECT_EQ(depth("Q1"), 1);
  // A queue that holds a message is deleted only when the last argument is true. The third call
  // shows that it is gone.
  EXPECT_EQ(qmgr::deleteQueue(kQmgr, "Q1"), MQRC_Q_NOT_EMPTY);
  EXPECT_EQ(qmgr::deleteQueue(kQmgr, "Q1", true), MQRC_NONE);
  EXPECT_EQ(qmgr::deleteQueue(kQmgr, "Q1"), MQRC_UNKNOWN_OBJECT_NAME);
  // A handle opened before the delete finds the queue gone.
  EXPECT_EQ(client.put(hobj, "two"), failedWith(MQRC_UNKNOWN_OBJECT_NAME));
}

// A deleted queue's handle fails, also once other queues are defined after it: a queue defined
// later, of another name or the same, is never reached through it.
TEST_F(ConnectTest, AHandleOfADeletedQueueReachesNoLaterQueue) {
  define("Q2");
  MQHOBJ stale = client.openAll("Q2");
  ASSERT_EQ(qmgr::deleteQueue(kQmgr, "Q2"), MQRC_NONE);
  define("Q3");
  EXPECT_EQ(client.put(stale, "lost"), failedWith(MQRC_UNKNOWN_OBJECT_NAME));
  EXPECT_EQ(client.get(stale).codes, failedWith(MQRC_UNKNOWN_OBJECT_NAME));
  // A get that waits has to report the missing queue too, not MQRC_NO_MSG_AVAILABLE when its 50
  // milliseconds are over.
  EXPECT_EQ(client.get(stale, MQGMO_WAIT, 50).codes, failedWith(MQRC_UNKNOWN_OBJECT_NAME));
  EXPECT_EQ(depth("Q3"), 0);
  if (onAmqp()) return;  // there a handle names its queue, which may be defined anew
  define("Q2");
  EXPECT_EQ(client.put(stale, "lost"), failedWith(MQRC_UNKNOWN_OBJECT_NAME));
  EXPECT_EQ(depth("Q2"), 0);
}

TEST_F(ConnectTest, DefinitionsThatAreRejected) {
  // The definitions are filled by position, so a field moved in qmgr::QueueDefinition would shift
  // the values. In {"Q", 10, 100, 10} the first 10 is the depth and the last one the priority.
  struct Case {
    const char *why;
    qmgr::QueueDefinition definition;
    MQLONG expected;
  } cases[] = {
      {"empty name", {""}, MQRC_Q_NAME_ERROR},
      {"49 characters", {std::string(49, 'Q')}, MQRC_Q_NAME_ERROR},
      {"blank inside", {"A B"}, MQRC_Q_NAME_ERROR},
      {"quote", {"A'B"}, MQRC_Q_NAME_ERROR},
      {"depth 0", {"Q", 0}, MQRC_OPTIONS_ERROR},
      {"priority 10", {"Q", 10, 100, 10}, MQRC_PRIORITY_ERROR},
      {"persistence 2", {"Q", 10, 100, 0, 2}, MQRC_PERSISTENCE_ERROR},
  };
  for (const Case &c : cases) EXPECT_EQ(qmgr::defineQueue(kQmgr, c.definition), c.expected) << c.why;
  qmgr::QueueStatus status;
  EXPECT_EQ(qmgr::queueStatus("NOSUCHQM", "Q1", status), MQRC_Q_MGR_NAME_ERROR);
  EXPECT_EQ(qmgr::queueStatus(kQmgr, "NOSUCHQ", status), MQRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(ConnectTest, AFileThatIsNotAStoreIsNotAvailable) {
  std::FILE *f = std::fopen((dataDir + "/JUNK.qm").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a queue manager store, just some text that is long enough", f);
  std::fclose(f);
  Client c;
  ::testing::internal::CaptureStderr();
  // The store's file exists, so the reason differs from the MQRC_Q_MGR_NAME_ERROR of a name with
  // no store.
  EXPECT_EQ(c.connect("JUNK"), failedWith(MQRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qmgr: the queue manager store " + dataDir + "/JUNK.qm is damaged (file is not a database); it is not "
            "available\n");
}

// The folders a queue manager makes and the store's files (the -wal and -shm SQLite keeps beside
// it while a connection is open, and the -wake file that signals writes) are private to their
// user, or shared with TIMER_FILE_GROUP.
TEST(StoreFiles, ArePrivateOrSharedWithTheGroupSet) {
  const char *amqp = std::getenv("QMGR_TEST_AMQP_URL_FILE");
  if (amqp && *amqp) GTEST_SKIP() << "the messages are on the AMQP broker";
  // The leading 2 in 02770 is the setgid bit, which makes files created in the folder take the
  // folder's group.
  const struct {
    bool group;
    unsigned folderMode, fileMode;
  } cases[] = {{false, 0700, 0600}, {true, 02770, 0660}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group ? "with a group" : "private");
    TempFolder base("qmgr-files");
    ASSERT_FALSE(base.path.empty());
    // Neither made nor data exists yet, so both levels are created by the code under test and both
    // modes can be checked.
    const std::filesystem::path data = std::filesystem::path(base.path) / "made" / "data";
    setenv("QMGR_DATA_DIR", data.c_str(), 1);
    // The process's own group is used because an ordinary user may give files only to a group they
    // belong to.
    if (c.group) setenv("TIMER_FILE_GROUP", std::to_string(getegid()).c_str(), 1);
    {
      qmgr::QueueDefinition d;
      d.name = "Q1";
      ASSERT_EQ(qmgr::defineQueue("FILESQM", d), MQRC_NONE);
      // The client stays connected while the modes are read, since SQLite removes the -wal and
      // -shm files when the last connection closes.
      Client client("FILESQM");
      MQHOBJ hobj = MQHO_NONE;
      ASSERT_EQ(client.open("Q1", MQOO_OUTPUT, hobj), kOk);
      ASSERT_EQ(client.put(hobj, "private"), kOk);
      auto modeOf = [](const std::filesystem::path &path) {
        struct stat status{};
        EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_gid, getegid()) << path;
        // The mask drops the file type but keeps the setgid bit: a folder's 042770 becomes 02770.
        return unsigned(status.st_mode & 07777);
      };
      for (const auto &folder : {data.parent_path(), data}) EXPECT_EQ(modeOf(folder), c.folderMode) << folder;
      for (const char *suffix : {".qm", ".qm-wal", ".qm-shm", ".qm-wake"})
        EXPECT_EQ(modeOf(data / (std::string("FILESQM") + suffix)), c.fileMode) << suffix;
    }
    unsetenv("TIMER_FILE_GROUP");
    unsetenv("QMGR_DATA_DIR");
  }
}

// A -wake file left writable by others (by hand, or by a umask of an earlier version) gets the
// store's mode again when the store is next opened.
TEST_F(ConnectTest, TheWakeFileLosesModesTheStoreDoesNotHave) {
  if (onAmqp()) GTEST_SKIP() << "the messages are on the AMQP broker";
  const std::string wake = dataDir + "/" + kQmgr + ".qm-wake";
  // The connection is closed first so that the connect below opens the store again.
  ASSERT_EQ(client.disconnect(), kOk);
  ASSERT_EQ(chmod(wake.c_str(), 0666), 0);
  ASSERT_EQ(client.connect(kQmgr), kOk);
  MQHOBJ hobj = MQHO_NONE;
  ASSERT_EQ(client.open("Q1", MQOO_OUTPUT, hobj), kOk);
  // The put signals a write through the -wake file, so the file has been used by the time its mode
  // is read.
  ASSERT_EQ(client.put(hobj, "x"), kOk);
  struct stat status{};
  ASSERT_EQ(stat(wake.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(ReasonText, NamesEveryCode) {
  EXPECT_STREQ(MQReasonText(MQRC_NONE), "MQRC_NONE");
  EXPECT_STREQ(MQReasonText(MQRC_NO_MSG_AVAILABLE), "MQRC_NO_MSG_AVAILABLE");
  // A number that is no reason code still gives a printable text.
  EXPECT_STREQ(MQReasonText(-5), "MQRC_UNKNOWN");
}

}  // namespace
}  // namespace qmtest

// Checks and fills of the descriptors that MQPUT and MQGET take: structure ids, option sets,
// generated ids, the put context and the Greenwich put date and time. The calls themselves and
// the handle tables are in mqi.cpp.
#ifndef QMGR_DESCRIPTORS_HPP
#define QMGR_DESCRIPTORS_HPP

#include <cstdint>
#include <ctime>
#include <string>

#include "qmgr/mqi.h"

namespace qmgr::detail {

// A name from a fixed-size field: up to its first NUL, trailing blanks removed.
std::string fieldName(const MQCHAR *field, std::size_t size);
// Stores a name into a fixed-size field, NUL padded.
void setField(MQCHAR *field, std::size_t size, const std::string &value);
// The same, blank padded.
void setPadded(MQCHAR *field, std::size_t size, const std::string &value);

bool structId(const MQCHAR *id, const char *expected);
bool allZero(const MQBYTE *bytes, std::size_t size);

// Makes ids unique across processes: a random stamp per generator, the pid and a counter.
class IdGenerator {
 public:
  IdGenerator();
  void next(MQBYTE *id);  // MQ_MSG_ID_LENGTH bytes

 private:
  uint64_t stamp_;
  uint32_t pid_;  // a generator serves the connection of the process that made it
  uint64_t counter_ = 0;
};

// "YYYYMMDD" and "HHMMSSTH" of the current Greenwich time, 8 characters each, no terminator.
void putDateAndTime(MQCHAR *date, MQCHAR *time);
// The same for a given time; blanks when it has no date.
void dateAndTime(std::time_t seconds, int hundredths, MQCHAR *date, MQCHAR *time);

// Fills the context of a put that does not set it: user, application type and name, put date
// and time. A put that sets all context keeps its fields; only a blank put date or time is filled.
void fillPutContext(MQMD &md, bool setAllContext);

}  // namespace qmgr::detail

#endif

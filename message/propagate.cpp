// Propagation of a message to one of the node's output terminals, with every failure written to
// the broker's log; an unattached "failure" terminal also raises, failing the flow. The terminal
// list is terminals.cpp's.
#include <string>

#include "message/node.h"
#include "message/traceret.h"
#include "message/utilities.h"
#include "runtime/process.h"
#include "runtime/unicode.h"

namespace {

enum : int {
  MSG_TERMINAL_DOES_NOT_EXIST = 7,
  MSG_TERMINAL_NOT_ATTACHED = 8,
  MSG_PROPAGATION_FAILED = 9,
};

void logPropagationFailure(int line, int messageNumber, const std::string &traceText, const std::string &insert) {
  int rc = CCI_SUCCESS;
  cciLog(&rc, CCI_LOG_ERROR, "utilities", line, "propagateMessage", PLUGIN_MESSAGE_CATALOGUE_VAL, messageNumber,
         traceText.c_str(), brokerName, insert.c_str(), static_cast<const char *>(nullptr));
}

}  // namespace

int32_t propagateMessage(nodeContext_t *contextP, const CciChar *terminalName, CciMessage *message,
                         CciMessage *destinationList, CciMessage *exceptionList, bool_t newMessage) {
  TRACE_FUNCTION("propagateMessage");
  TRACE_ENTER("contextP=%p, terminalName='%s', message=%p, destinationList=%p, exceptionList=%p, newMessage=%s",
              static_cast<void *>(contextP), UCToString(terminalName).c_str(), static_cast<void *>(message),
              static_cast<void *>(destinationList), static_cast<void *>(exceptionList), newMessage ? "TRUE" : "FALSE");

  // The name's narrow form, made only for a failure: propagation itself allocates nothing.
  auto narrowName = [terminalName] { return UCToString(terminalName); };
  CciTerminal *terminal = getOutputTerminalHandle(contextP, terminalName);
  if (terminal == nullptr) {
    const std::string terminal8 = narrowName();
    const std::string text = "Requested terminal " + terminal8 + " does not exist in message flow";
    TRACE_MID_ERROR("%s", text.c_str());
    logPropagationFailure(__LINE__, MSG_TERMINAL_DOES_NOT_EXIST, text, terminal8);
    RETURN_INT(1, TT_TERMINAL_DOES_NOT_EXIST);
  }

  int rc = CCI_SUCCESS;
  const int attached = cniIsTerminalAttached(&rc, terminal);
  if (attached == 0) {
    const std::string terminal8 = narrowName();
    const std::string text = "Requested terminal " + terminal8 + " is not attached in message flow";
    TRACE_MID_ERROR("%s", text.c_str());
    logPropagationFailure(__LINE__, MSG_TERMINAL_NOT_ATTACHED, text, terminal8);
    // A failure that nothing downstream handles fails the flow, so that its input backs the
    // message out instead of committing it as processed.
    if (UCcmp(terminalName, TERMINAL_FAILURE_VAL) == 0) {
      TraceSetIndentationValue(0);
      cciThrowException(CCI_LOG_ERROR, "utilities", __LINE__, "propagateMessage", PLUGIN_MESSAGE_CATALOGUE_VAL,
                        MSG_TERMINAL_NOT_ATTACHED, text.c_str(), brokerName, terminal8.c_str(),
                        static_cast<const char *>(nullptr));
    }
    RETURN_INT(2, TT_TERMINAL_NOT_ATTACHED);
  }
  if (rc == CCI_EXCEPTION) {
    TRACE_MID_ERROR("Exception pending when testing terminal %s, re-raising it", narrowName().c_str());
    int rethrowRc = CCI_SUCCESS;
    cciRethrowLastException(&rethrowRc);
  }
  if (rc == CCI_SUCCESS) {
    cniPropagate(&rc, terminal, destinationList, exceptionList, message);
    if (rc == CCI_SUCCESS) {
      TRACE_MID_INFO("Message successfully propagated");
      RETURN_INT(3, TT_SUCCESS);
    }
    if (rc == CCI_EXCEPTION) {
      TRACE_MID_ERROR("Caught an exception");
      CciExceptionData exceptionData{};
      int dataRc = CCI_SUCCESS;
      cciGetLastExceptionData(&dataRc, &exceptionData);
      exceptionData.traceText[sizeof exceptionData.traceText - 1] = '\0';
      TRACE_MID_ERROR("Exception text is '%s'", exceptionData.traceText);
      RETURN_INT(4, TT_PROPAGATION_EXCEPTION);
    }
  }
  // Not propagated: the caller learns it, and the log has the broker's code.
  const std::string code = std::to_string(rc);
  const std::string text = "Failed to propagate message (rc=" + code + ")";
  TRACE_MID_ERROR("%s", text.c_str());
  logPropagationFailure(__LINE__, MSG_PROPAGATION_FAILED, text, code);
  RETURN_INT(5, TT_PROPAGATION_ERROR);
}

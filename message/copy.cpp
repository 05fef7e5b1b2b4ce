// Whole-message operations: copying a tree into another message, a new message holding a copy, and
// the size or dump of a message's bit stream (serialising a temporary copy when it has none).
#include <memory>

#include "message/traceret.h"
#include "message/utilities.h"

namespace {

// A message created here and deleted when the holder goes.
struct messageDeleter {
  // unique_ptr calls this only for a non-null message. The delete's return code is dropped, since
  // a holder going out of scope has no way to report it.
  void operator()(CciMessage *message) const {
    int rc = CCI_SUCCESS;
    cniDeleteMessage(&rc, message);
  }
};
using ownedMessage = std::unique_ptr<CciMessage, messageDeleter>;

// Takes the context from the given message, so the new and still empty message belongs to the same
// one. The holder comes back null when there is no context or when creation gives null, so callers
// test the holder and not a code.
ownedMessage emptyMessageBeside(CciMessage *message) {
  int rc = CCI_SUCCESS;
  CciMessageContext *context = cniGetMessageContext(&rc, message);
  if (context == nullptr) return nullptr;
  return ownedMessage(cniCreateMessage(&rc, context));
}

// A serialised copy of a message that has no bit stream of its own: its code, and the copy.
int32_t serialisedCopy(CciMessage *message, ownedMessage *copyP) {
  *copyP = emptyMessageBeside(message);
  // A message that cannot be created and a tree that cannot be copied give the same code. On
  // failure *copyP may still hold a partly filled message, which goes when the caller's holder
  // does.
  if (*copyP == nullptr || copyMessage(copyP->get(), message) != TT_SUCCESS) return TT_FAILED_TO_COPY_MESSAGE;
  int rc = CCI_SUCCESS;
  // The bit stream is written from the copy's tree, so the caller's own message is not serialised
  // as a side effect of asking for its size or a dump.
  cniWriteBuffer(&rc, copyP->get());
  if (rc != CCI_SUCCESS) {
    TRACE_MID_ERROR("Failed to serialize message to buffer (cniWriteBuffer rc=%d", rc);
    return TT_FAILED_TO_SERIALIZE_MESSAGE;
  }
  return TT_SUCCESS;
}

}  // namespace

// Both messages must already exist: the tree under the old root is copied beneath the new root,
// and neither message is created or deleted here.
int32_t copyMessage(CciMessage *newMsg, CciMessage *oldMsg) {
  TRACE_FUNCTION("copyMessage");
  TRACE_ENTER("newMsg=%p, oldMsg=%p", static_cast<void *>(newMsg), static_cast<void *>(oldMsg));
  int rc = CCI_SUCCESS;
  CciElement *newRoot = cniRootElement(&rc, newMsg);
  // The old root is asked for only once the new one is known, so a failure of the first call is
  // not followed by a second.
  CciElement *oldRoot = newRoot != nullptr ? cniRootElement(&rc, oldMsg) : nullptr;
  if (newRoot == nullptr || oldRoot == nullptr) RETURN_INT(1, TT_FAILED_TO_GET_MESSAGE_ROOT);
  cniCopyElementTree(&rc, oldRoot, newRoot);
  if (rc != CCI_SUCCESS) {
    TRACE_MID_ERROR("Failed to copy message tree (cniCopyElementTree rc=%d)", rc);
    RETURN_INT(2, TT_FAILED_TO_COPY_MESSAGE);
  }
  RETURN_INT(3, TT_SUCCESS);
}

// The copy stays in the holder until it is complete, so each failure path deletes it. On success
// release() hands it over, and the caller then has to delete the message.
CciMessage *createNewMessage(CciMessage *message) {
  TRACE_FUNCTION("createNewMessage");
  TRACE_ENTER("message=%p", static_cast<void *>(message));
  ownedMessage copy = emptyMessageBeside(message);
  if (copy == nullptr || copyMessage(copy.get(), message) != TT_SUCCESS) {
    TRACE_MID_ERROR("Failed to create a copy of the message");
    RETURN_TYPE(1, "CciMessage *", static_cast<CciMessage *>(nullptr));
  }
  RETURN_TYPE(2, "CciMessage *", copy.release());
}

// *lengthP is written only on success; on failure the caller's value stays as it was.
int32_t getMessageLength(CciMessage *message, int32_t *lengthP) {
  TRACE_FUNCTION("getMessageLength");
  TRACE_ENTER("message=%p, lengthP=%p", static_cast<void *>(message), static_cast<void *>(lengthP));
  int rc = CCI_SUCCESS;
  CciSize size = cniBufferSize(&rc, message);
  // Size 0 is taken to mean that the message has no bit stream yet, so the length comes from a
  // serialised copy.
  if (size == 0) {
    ownedMessage copy;
    const int32_t code = serialisedCopy(message, &copy);
    if (code != TT_SUCCESS) RETURN_INT(1, code);
    // The size has to be read inside this block, because the copy is deleted at its closing brace.
    size = cniBufferSize(&rc, copy.get());
  }
  *lengthP = size;
  RETURN_INT(2, TT_SUCCESS);
}

void traceMessageBuffer(CciMessage *message) {
  TRACE_FUNCTION("traceMessageBuffer");
  TRACE_ENTER("message=%p", static_cast<void *>(message));
  int rc = CCI_SUCCESS;
  // Declared at function level because start points into the copy's buffer: the copy must live
  // until the dump below is done.
  ownedMessage copy;
  CciMessage *source = message;
  if (cniBufferSize(&rc, message) == 0) {
    if (serialisedCopy(message, &copy) != TT_SUCCESS) {
      TRACE_MID_ERROR("Failed to serialise a copy of the message");
      TRACE_EXIT_VOID(1);
      return;
    }
    source = copy.get();
  }
  const CciByte *start = cniBufferPointer(&rc, source);
  const CciSize length = cniBufferSize(&rc, source);
  if (start == nullptr) {
    TRACE_MID_ERROR("Failed to address message buffer (cniBufferPointer rc=%d)", rc);
    TRACE_EXIT_VOID(2);
    return;
  }
  TRACE_MID_INFO("Message buffer: start=%p, length=%d, data is...", static_cast<const void *>(start), length);
  TRACE_DUMP(start, length);
  TRACE_EXIT_VOID(3);
}

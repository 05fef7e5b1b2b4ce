// The error list: formatted error messages collected by the process, listed and cleared on
// request. Nothing here reaches the broker; reporting errors to the flow is the callers' job.
#ifndef RUNTIME_ERROR_H
#define RUNTIME_ERROR_H

extern char **errorMessages;   // owned copies
extern int numErrorMessages;   // entries in use
extern int sizeofErrorList;    // capacity in entries, grown by 10
extern int processingError;    // while set, new messages are refused as recursive

// Formats as the trace does (%S allowed) and adds the text; text over 4096 bytes is cut and
// marked "...[truncated]".
void TraceGenErrorMessage(const char *format, ...);
void addErrorMessage(const char *text);
void TraceSetProcessingError(void);
void TraceUnsetProcessingError(void);
// Stores the count, and the list (owned by the error list) only when the count is not 0.
void TraceListErrorMessages(char ***listP, int *countP);
// Frees every message; the capacity stays.
void TraceClearErrorMessages(void);

#endif  // RUNTIME_ERROR_H

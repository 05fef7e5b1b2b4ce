/*
 * The queue manager's C interface: connect and disconnect, open and close queues, put and get
 * messages (with waits, browsing, matching by MsgId or CorrelId and syncpoint), the descriptors
 * they take and the codes they answer with. The implementation lives in libqmgr; defining and
 * deleting queues is the administrative C++ API in qmgr/admin.hpp.
 *
 * Conventions: every call stores a completion code (MQCC_OK 0, MQCC_WARNING 1, MQCC_FAILED 2) and a
 * reason code (MQRC_NONE 0 or one of the MQRC_ values below) through its last two arguments. The
 * reason codes are this queue manager's own numbering, starting at 3001. Name fields (queue and
 * queue-manager names) are fixed-size MQCHAR arrays, padded with blanks or NULs; a name that fills
 * its field needs no terminator. Handles are positive; 0 is never a valid handle. A connection
 * handle and its object handles are meant for one thread at a time.
 */
#ifndef QMGR_MQI_H
#define QMGR_MQI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Elementary types. */
typedef int32_t MQLONG;
typedef char MQCHAR;
typedef unsigned char MQBYTE;
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
typedef void MQVOID;

typedef MQLONG *PMQLONG;
typedef MQCHAR *PMQCHAR;
typedef MQBYTE *PMQBYTE;
typedef MQHCONN *PMQHCONN;
typedef MQHOBJ *PMQHOBJ;
typedef MQVOID *PMQVOID;

typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];

/* Field lengths. */
#define MQ_Q_NAME_LENGTH 48
#define MQ_Q_MGR_NAME_LENGTH 48
#define MQ_MSG_ID_LENGTH 24
#define MQ_CORREL_ID_LENGTH 24
#define MQ_FORMAT_LENGTH 8
#define MQ_USER_ID_LENGTH 12
#define MQ_ACCOUNTING_TOKEN_LENGTH 32
#define MQ_APPL_IDENTITY_DATA_LENGTH 32
#define MQ_PUT_APPL_NAME_LENGTH 28
#define MQ_PUT_DATE_LENGTH 8
#define MQ_PUT_TIME_LENGTH 8
#define MQ_APPL_ORIGIN_DATA_LENGTH 4

/* Handles that never refer to anything. */
#define MQHC_UNUSABLE_HCONN (-1)
#define MQHO_UNUSABLE_HOBJ (-1)
#define MQHO_NONE 0

/* Completion codes. */
#define MQCC_OK 0
#define MQCC_WARNING 1
#define MQCC_FAILED 2

/* Reason codes (this queue manager's own numbering). */
#define MQRC_NONE 0
#define MQRC_Q_MGR_NAME_ERROR 3001        /* queue-manager name invalid, or no such queue manager */
#define MQRC_Q_MGR_NOT_AVAILABLE 3002     /* its store cannot be opened */
#define MQRC_HCONN_ERROR 3003             /* connection handle not valid */
#define MQRC_HOBJ_ERROR 3004              /* object handle not valid (or of another connection) */
#define MQRC_UNKNOWN_OBJECT_NAME 3005     /* no queue of that name is defined */
#define MQRC_Q_NAME_ERROR 3006            /* queue name empty, too long or with a character not allowed */
#define MQRC_OBJECT_TYPE_ERROR 3007       /* ObjectType is not MQOT_Q */
#define MQRC_OPTIONS_ERROR 3008           /* options not valid, or not allowed by the open options */
#define MQRC_OD_ERROR 3009                /* object descriptor missing or malformed */
#define MQRC_MD_ERROR 3010                /* message descriptor missing or malformed */
#define MQRC_PMO_ERROR 3011               /* put-message options missing or malformed */
#define MQRC_GMO_ERROR 3012               /* get-message options missing or malformed */
#define MQRC_BUFFER_ERROR 3013            /* buffer pointer null with a non-zero length */
#define MQRC_BUFFER_LENGTH_ERROR 3014     /* negative buffer length */
#define MQRC_DATA_LENGTH_ERROR 3015       /* data-length pointer missing */
#define MQRC_NOT_OPEN_FOR_OUTPUT 3016
#define MQRC_NOT_OPEN_FOR_INPUT 3017
#define MQRC_NOT_OPEN_FOR_BROWSE 3018
#define MQRC_NO_MSG_AVAILABLE 3019        /* nothing to get (or browse) within the wait */
#define MQRC_TRUNCATED_MSG_FAILED 3020    /* warning: buffer too small, message left on the queue */
#define MQRC_TRUNCATED_MSG_ACCEPTED 3021  /* warning: buffer too small, truncated message removed */
#define MQRC_MSG_TOO_BIG_FOR_Q 3022
#define MQRC_Q_FULL 3023
#define MQRC_EXPIRY_ERROR 3024            /* Expiry neither positive nor MQEI_UNLIMITED */
#define MQRC_PERSISTENCE_ERROR 3025
#define MQRC_PRIORITY_ERROR 3026
#define MQRC_PRIORITY_EXCEEDS_MAXIMUM 3027 /* warning: priority above MQPRI_MAX stored as MQPRI_MAX */
#define MQRC_WAIT_INTERVAL_ERROR 3028
#define MQRC_SYNCPOINT_NOT_AVAILABLE 3029
#define MQRC_BACKED_OUT 3030              /* the unit of work could not be committed and was backed out */
#define MQRC_STORAGE_NOT_AVAILABLE 3031   /* out of memory */
#define MQRC_RESOURCE_PROBLEM 3032        /* the store failed or stayed busy */
#define MQRC_CONNECTION_BROKEN 3033       /* the backend connection was lost */
#define MQRC_Q_MGR_QUIESCING 3034
#define MQRC_UNEXPECTED_ERROR 3035
#define MQRC_OBJECT_ALREADY_EXISTS 3036   /* defining a queue that is already defined */
#define MQRC_Q_NOT_EMPTY 3037             /* deleting a queue that still holds messages */
#define MQRC_FUNCTION_NOT_SUPPORTED 3038  /* the queue manager's broker cannot do this (AMQP: browse, match) */
#define MQRC_NOT_AUTHORIZED 3039          /* the broker refused the login, or a password file is not private */
#define MQRC_ALREADY_CONNECTED 3040       /* warning: MQCONNX gave the thread's own connection */
#define MQRC_JOURNAL_ERROR 3041           /* journal name, operation, key or stamp not valid */

/* Object types (MQOD ObjectType). */
#define MQOT_Q 1

/* Open options. */
#define MQOO_INPUT_AS_Q_DEF 0x00000001
#define MQOO_INPUT_SHARED 0x00000002
#define MQOO_INPUT_EXCLUSIVE 0x00000004 /* accepted, treated as shared */
#define MQOO_BROWSE 0x00000008
#define MQOO_OUTPUT 0x00000010
#define MQOO_SET_ALL_CONTEXT 0x00000800
#define MQOO_FAIL_IF_QUIESCING 0x00002000

/* Close options. */
#define MQCO_NONE 0x00000000

/* Put-message options. */
#define MQPMO_NONE 0x00000000
#define MQPMO_SYNCPOINT 0x00000002
#define MQPMO_NO_SYNCPOINT 0x00000004
#define MQPMO_DEFAULT_CONTEXT 0x00000020
#define MQPMO_NEW_MSG_ID 0x00000040
#define MQPMO_NEW_CORREL_ID 0x00000080
#define MQPMO_SET_ALL_CONTEXT 0x00000800
#define MQPMO_FAIL_IF_QUIESCING 0x00002000

/* Get-message options. */
#define MQGMO_NONE 0x00000000
#define MQGMO_WAIT 0x00000001
#define MQGMO_NO_WAIT 0x00000000
#define MQGMO_SYNCPOINT 0x00000002
#define MQGMO_NO_SYNCPOINT 0x00000004
#define MQGMO_BROWSE_FIRST 0x00000010
#define MQGMO_BROWSE_NEXT 0x00000020
#define MQGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define MQGMO_FAIL_IF_QUIESCING 0x00002000

/* Match options (MQGMO MatchOptions): which descriptor ids a get must match. */
#define MQMO_NONE 0x00000000
#define MQMO_MATCH_MSG_ID 0x00000001
#define MQMO_MATCH_CORREL_ID 0x00000002

/* Wait interval (MQGMO WaitInterval, milliseconds). */
#define MQWI_UNLIMITED (-1)

/* Message types. */
#define MQMT_REQUEST 1
#define MQMT_REPLY 2
#define MQMT_REPORT 4
#define MQMT_DATAGRAM 8

/* Expiry (tenths of a second). */
#define MQEI_UNLIMITED (-1)

/* Persistence. */
#define MQPER_NOT_PERSISTENT 0
#define MQPER_PERSISTENT 1
#define MQPER_PERSISTENCE_AS_Q_DEF 2

/* Priority: 0 to MQPRI_MAX; -1 takes the queue's default. */
#define MQPRI_PRIORITY_AS_Q_DEF (-1)
#define MQPRI_MAX 9

/* Report, feedback, encoding, character set, application type. */
#define MQRO_NONE 0
#define MQFB_NONE 0
#define MQENC_NATIVE 0x00000111
#define MQCCSI_Q_MGR 0
#define MQCCSI_UTF8 1208
#define MQAT_NO_CONTEXT 0
#define MQAT_UNIX 6

/* Format names (8 characters, blank padded). */
#define MQFMT_NONE "        "
#define MQFMT_STRING "MQSTR   "

/* Structure identifiers and versions. */
#define MQMD_STRUC_ID "MD  "
#define MQOD_STRUC_ID "OD  "
#define MQPMO_STRUC_ID "PMO "
#define MQGMO_STRUC_ID "GMO "
#define MQMD_VERSION_1 1
#define MQOD_VERSION_1 1
#define MQPMO_VERSION_1 1
#define MQGMO_VERSION_1 1

/* Message descriptor, version 1 (324 bytes). */
typedef struct tagMQMD {
  MQCHAR4 StrucId;            /* "MD  " */
  MQLONG Version;             /* MQMD_VERSION_1 */
  MQLONG Report;              /* MQRO_NONE */
  MQLONG MsgType;             /* MQMT_ value */
  MQLONG Expiry;              /* lifetime in tenths of a second, MQEI_UNLIMITED; on get: what is left */
  MQLONG Feedback;            /* MQFB_NONE */
  MQLONG Encoding;            /* MQENC_NATIVE */
  MQLONG CodedCharSetId;      /* MQCCSI_Q_MGR */
  MQCHAR8 Format;             /* MQFMT_ value */
  MQLONG Priority;            /* 0..MQPRI_MAX or MQPRI_PRIORITY_AS_Q_DEF */
  MQLONG Persistence;         /* MQPER_ value */
  MQBYTE24 MsgId;             /* all zeros on put: the queue manager makes a unique one */
  MQBYTE24 CorrelId;
  MQLONG BackoutCount;        /* how often a get of this message was backed out */
  MQCHAR48 ReplyToQ;
  MQCHAR48 ReplyToQMgr;
  MQCHAR12 UserIdentifier;
  MQBYTE32 AccountingToken;
  MQCHAR32 ApplIdentityData;
  MQLONG PutApplType;         /* MQAT_ value */
  MQCHAR28 PutApplName;
  MQCHAR8 PutDate;            /* "YYYYMMDD", Greenwich time */
  MQCHAR8 PutTime;            /* "HHMMSSTH", Greenwich time */
  MQCHAR4 ApplOriginData;
} MQMD;
typedef MQMD *PMQMD;

#define MQMD_DEFAULT                                                                          \
  {                                                                                           \
    {'M', 'D', ' ', ' '}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM, MQEI_UNLIMITED, MQFB_NONE, \
        MQENC_NATIVE, MQCCSI_Q_MGR, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},                 \
        MQPRI_PRIORITY_AS_Q_DEF, MQPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0, {0}, {0}, {0}, {0},   \
        {0}, MQAT_NO_CONTEXT, {0}, {0}, {0}, { 0 }                                            \
  }

/* Object descriptor, version 1. */
typedef struct tagMQOD {
  MQCHAR4 StrucId;            /* "OD  " */
  MQLONG Version;             /* MQOD_VERSION_1 */
  MQLONG ObjectType;          /* MQOT_Q */
  MQCHAR48 ObjectName;        /* the queue name */
  MQCHAR48 ObjectQMgrName;    /* blank or the connected queue manager's name */
  MQCHAR48 DynamicQName;      /* not used by this queue manager */
  MQCHAR12 AlternateUserId;   /* not used by this queue manager */
} MQOD;
typedef MQOD *PMQOD;

#define MQOD_DEFAULT                                                            \
  {                                                                             \
    {'O', 'D', ' ', ' '}, MQOD_VERSION_1, MQOT_Q, {0}, {0}, {'A', 'M', 'Q', '.', '*'}, { 0 } \
  }

/* Put-message options, version 1. */
typedef struct tagMQPMO {
  MQCHAR4 StrucId;            /* "PMO " */
  MQLONG Version;             /* MQPMO_VERSION_1 */
  MQLONG Options;             /* MQPMO_ values */
  MQLONG Timeout;             /* not used; -1 */
  MQHOBJ Context;             /* not used */
  MQLONG KnownDestCount;      /* out: 1 after a put */
  MQLONG UnknownDestCount;    /* out: 0 */
  MQLONG InvalidDestCount;    /* out: 0 */
  MQCHAR48 ResolvedQName;     /* out: the queue the message went to */
  MQCHAR48 ResolvedQMgrName;  /* out: this queue manager */
} MQPMO;
typedef MQPMO *PMQPMO;

#define MQPMO_DEFAULT                                                               \
  {                                                                                 \
    {'P', 'M', 'O', ' '}, MQPMO_VERSION_1, MQPMO_NONE, -1, MQHO_NONE, 0, 0, 0, {0}, { 0 } \
  }

/* Get-message options, version 1 of this queue manager (match options included). */
typedef struct tagMQGMO {
  MQCHAR4 StrucId;            /* "GMO " */
  MQLONG Version;             /* MQGMO_VERSION_1 */
  MQLONG Options;             /* MQGMO_ values */
  MQLONG WaitInterval;        /* milliseconds with MQGMO_WAIT, or MQWI_UNLIMITED */
  MQLONG MatchOptions;        /* MQMO_ values: match MsgId and/or CorrelId of the MQMD given */
  MQCHAR48 ResolvedQName;     /* out: the queue the message came from */
  MQLONG ReturnedLength;      /* out: bytes stored in the buffer */
} MQGMO;
typedef MQGMO *PMQGMO;

#define MQGMO_DEFAULT                                                    \
  {                                                                      \
    {'G', 'M', 'O', ' '}, MQGMO_VERSION_1, MQGMO_NO_WAIT, 0, MQMO_NONE, {0}, 0 \
  }

/* Connect options (MQCNO Options). */
#define MQCNO_NONE 0x00000000
/* Only the calling thread's own connection to that queue manager: the newest one this thread made
 * and has not disconnected. It is given with MQCC_WARNING and MQRC_ALREADY_CONNECTED, so that
 * work done on it joins that connection's unit of work; the caller must not MQDISC it. A thread
 * without one fails with MQRC_HCONN_ERROR and no connection is made. */
#define MQCNO_THREAD_CONNECTION 0x00000001

#define MQCNO_STRUC_ID "CNO "
#define MQCNO_VERSION_1 1

/* Connect options, version 1. */
typedef struct tagMQCNO {
  MQCHAR4 StrucId;            /* "CNO " */
  MQLONG Version;             /* MQCNO_VERSION_1 */
  MQLONG Options;             /* MQCNO_ values */
} MQCNO;
typedef MQCNO *PMQCNO;

#define MQCNO_DEFAULT \
  { {'C', 'N', 'O', ' '}, MQCNO_VERSION_1, MQCNO_NONE }

/* Connects to the queue manager named by pQMgrName (a 48-character field). */
void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);

/* MQCONN with connect options (MQCNO); a null pConnectOpts is MQCNO_DEFAULT. */
void MQCONNX(PMQCHAR pQMgrName, PMQCNO pConnectOpts, PMQHCONN pHconn, PMQLONG pCompCode,
             PMQLONG pReason);

/* Closes every queue of the connection, backs out its open unit of work and disconnects;
 * *pHconn becomes MQHC_UNUSABLE_HCONN. */
void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);

/* Opens the queue of an MQOD for output, input and/or browse (MQOO_ options). */
void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason);

/* Closes an object handle; *pHobj becomes MQHO_UNUSABLE_HOBJ. */
void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);

/* Puts BufferLength bytes with the descriptor pMsgDesc (MQMD, updated with the MsgId, the put date
 * and time) and the options pPutMsgOpts (MQPMO). */
void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);

/* Gets (or browses) the next message that matches the options into pBuffer; *pDataLength receives
 * the message's full length, also when it did not fit. */
void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason);

/* Commits the connection's unit of work: messages got under syncpoint are removed, messages put
 * under syncpoint become visible. When it fails, the unit is backed out. On an AMQP broker a put
 * under syncpoint is published and confirmed at the commit: a put the broker refuses there fails
 * the commit with its reason (MQRC_Q_FULL, ...), and the puts of the unit before it stay put. */
void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);

/* Backs out the unit of work: messages got under syncpoint return to their queue with their
 * BackoutCount raised by one, messages put under syncpoint are discarded. */
void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);

/* Journals: named sets of keyed records kept in the queue manager's own store (on an AMQP
 * broker too, in its local store), for an application's state that must change together with
 * its messages. A record has a key (1 to MQ_JOURNAL_KEY_LENGTH bytes), a stamp (0 to
 * MQ_JOURNAL_STAMP_LENGTH bytes) that tells one incarnation of the key from the next, and data.
 * Journal names follow the rules of queue names and need no definition. */
#define MQ_JOURNAL_KEY_LENGTH 1024
#define MQ_JOURNAL_STAMP_LENGTH 64

/* Journal operations (MQJPUT Operation). */
#define MQJO_WRITE 1   /* insert the record, or replace the one with that key */
#define MQJO_UPDATE 2  /* replace the data of the record with that key and stamp, if there is one */
#define MQJO_DELETE 3  /* delete the record with that key (and that stamp, when one is given) */

/* Changes a journal record within the connection's unit of work: the change is made by the next
 * MQCMIT, in the same transaction as the unit's messages, and dropped by MQBACK. Changes take
 * effect in the order they were made. The data is ignored by MQJO_DELETE. */
void MQJPUT(MQHCONN Hconn, PMQCHAR pJournal, MQLONG Operation, MQLONG KeyLength, PMQVOID pKey,
            MQLONG StampLength, PMQVOID pStamp, MQLONG DataLength, PMQVOID pData,
            PMQLONG pCompCode, PMQLONG pReason);

/* Reads the committed record with the smallest key after pAfter (AfterLength 0: the first) into
 * pBuffer as three MQLONG lengths (key, stamp, data) followed by the key, the stamp and the data;
 * *pDataLength receives the whole length. MQRC_NO_MSG_AVAILABLE after the last record;
 * MQRC_TRUNCATED_MSG_FAILED (a warning, nothing copied) when the buffer is too small. Keys
 * compare as unsigned bytes, a shorter key before a longer one it begins. */
void MQJGET(MQHCONN Hconn, PMQCHAR pJournal, MQLONG AfterLength, PMQVOID pAfter,
            MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode,
            PMQLONG pReason);

/* The name of a reason code ("MQRC_NO_MSG_AVAILABLE"), or "MQRC_UNKNOWN" for other values. */
const char *MQReasonText(MQLONG reason);

#ifdef __cplusplus
}
#endif

#endif /* QMGR_MQI_H */

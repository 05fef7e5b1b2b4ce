// The process-wide state of runtime/process.h. The entry point sets currentPID and creates the
// mutexes and condition variables; the first node context fills the names.
#include "runtime/process.h"

int32_t currentPID = 0;

char brokerName[BROKER_NAME_SIZE] = "";
char executionGroupName[EXECUTION_GROUP_NAME_SIZE] = "";
char queueManagerName[QUEUE_MANAGER_NAME_SIZE] = "";
int32_t brokerInfoObtained = 0;

mutexHandle_t timerChainMutex = nullptr;
mutexHandle_t alarmThreadSyncMutex = nullptr;
mutexHandle_t shmemInitTermMutex = nullptr;
mutexHandle_t shmemThreadWorkMutex = nullptr;
mutexHandle_t shmemThreadSyncMutex = nullptr;
condVarHandle_t alarmThreadWorkCondVar = nullptr;
condVarHandle_t alarmThreadSyncCondVar = nullptr;
condVarHandle_t shmemThreadWorkCondVar = nullptr;
condVarHandle_t shmemThreadSyncCondVar = nullptr;

// Fuzz target: the bytes are a flow file given to the broker program, read and checked as the
// program does before it starts anything (the model, names, queues, connections, restart
// settings). Every mistake must come back as a reported problem, never a crash or a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "tools/broker/config.hpp"

namespace {
std::string flowFile;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  flowFile = privateFolder("flow") + "/flow.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  FILE *file = std::fopen(flowFile.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  std::vector<brokertool::Problem> problems;
  const brokertool::Config config = brokertool::loadConfig(flowFile, problems);
  for (const brokertool::Problem &problem : problems)
    if (problem.what.empty()) std::abort();  // every problem says what is wrong
  return 0;
}

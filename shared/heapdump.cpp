// The heap dump file: a readable listing of the control block and of every block in address
// order, appended to "HEAP_<pid>_<address>.dmp". The heap's own operations are in heap.cpp.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shared/heap.h"
#include "shared/heapinternal.h"

using namespace heapdetail;

namespace {

// The word already holds its four characters in text order, so its bytes print correctly on either
// byte order. They have no terminating NUL, so every caller prints them with %4.4s, which stops
// after four. The parameter is a reference so that the pointer leads to the word in the heap, not
// to a copy that dies on return.
const char *text4(const uint32_t &eyecatcher) { return reinterpret_cast<const char *>(&eyecatcher); }

void writeTrailer(FILE *file, const heapBlockTrailer_t *trailerP) {
  std::fprintf(file, "        END-BLOCK:\n");
  std::fprintf(file, "          eyecatcher:      %4.4s\n", text4(trailerP->eyecatcher));
  std::fprintf(file, "          size:            %d\n", static_cast<int>(trailerP->size));
}

}  // namespace

int heapDumpTheHeap(heapControlBlock_t *heapP, const char *title) { return heapDumpTheHeapIn(heapP, title, "."); }

int heapDumpTheHeapIn(heapControlBlock_t *heapP, const char *title, const char *directory) {
  char path[PATH_MAX];
  const int length = std::snprintf(path, sizeof path, "%s/HEAP_%d_%p.dmp", directory, static_cast<int>(getpid()),
                                   static_cast<void *>(heapP));
  // snprintf returns the length the full path needs, so a result of PATH_MAX or more means the
  // path was cut and would name another file.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return 0;
  FILE *file = std::fopen(path, "a");
  if (file == nullptr) return 0;

  std::fprintf(file, "\n%s\n", title);
  std::fprintf(file, "\n");
  std::fprintf(file, "%d (%d)        HEAP:\n", 0, 0);
  std::fprintf(file, "Heap Address:        %p\n", static_cast<void *>(heapP));
  std::fprintf(file, "eyecatcher:          %4.4s\n", text4(heapP->eyecatcher));
  std::fprintf(file, "freeTree:            %d\n", static_cast<int>(heapP->freeTree));
  std::fprintf(file, "heapSize:            %d\n", static_cast<int>(heapP->heapSize));
  std::fprintf(file, "maxFree:             %d\n", static_cast<int>(heapP->maxFree));
  std::fprintf(file, "endeyecatcher:       %4.4s\n", text4(heapP->endeyecatcher));
  // Flushing here and after each block keeps what was listed so far in the file if a later block
  // ends the process.
  std::fflush(file);

  // Each header's size leads to the next block: with heapSize 56, blocks of 32 and 24 bytes lie at
  // 56 and 88, and the end marker at 112.
  uint32_t offset = HEAP_FIRST_BLOCK_OFFSET;
  for (;;) {
    std::fprintf(file, "\n");
    // Used headers and the end marker share this type's first two words, so eyecatcher and size
    // can be read before the kind is known.
    const auto *blockP = at(heapP, offset);
    const int number = static_cast<int>(offset);
    if (offset == endOffset(heapP) && blockP->eyecatcher == HEAP_EYE_HEAP_END) {
      std::fprintf(file, "%d        HEAP END:\n", number);
      std::fprintf(file, "        eyecatcher:        %4.4s\n", text4(blockP->eyecatcher));
      std::fprintf(file, "        size:              %d\n", static_cast<int>(blockP->size));
      std::fflush(file);
      break;
    }
    const bool isUsed = blockP->eyecatcher == HEAP_EYE_USED, isFree = blockP->eyecatcher == HEAP_EYE_FREE;
    // A block whose size leads outside the heap cannot be followed: it is reported like a
    // block without a known eyecatcher.
    if ((!isUsed && !isFree) || !blockFits(heapP, offset, blockP->size, HEAP_BLOCK_OVERHEAD)) {
      std::fprintf(file, "%d        ERROR:\n", number);
      std::fprintf(file, "          eyecatcher:       %4.4s ## ERROR ##\n", text4(blockP->eyecatcher));
      std::fprintf(file, "          size:             %d\n", static_cast<int>(blockP->size));
      std::fclose(file);
      // heapFatal does not return, so the file is closed first.
      heapFatal("Failed to match start eyecatcher [got %4.4s]", text4(blockP->eyecatcher));
    }
    std::fprintf(file, "%d (%d)        %s:\n", number, number, isUsed ? "USED-BLOCK" : "FREE-BLOCK");
    std::fprintf(file, "          eyecatcher:        %4.4s\n", text4(blockP->eyecatcher));
    std::fprintf(file, "          size:              %d\n", static_cast<int>(blockP->size));
    // In a used block these two words are the caller's data or the trailer.
    if (isFree) {
      std::fprintf(file, "          left:              %d\n", static_cast<int>(blockP->left));
      std::fprintf(file, "          right:             %d\n", static_cast<int>(blockP->right));
    }
    // Printed as found, without comparing it with the header.
    writeTrailer(file, trailerOf(heapP, offset, blockP->size));
    std::fflush(file);
    // blockFits held the size between 16 and the distance to the end marker, so the offset always
    // advances and cannot pass the marker.
    offset += blockP->size;
  }
  std::fclose(file);
  return 0;
}

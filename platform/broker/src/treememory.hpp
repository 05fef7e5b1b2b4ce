// The memory of one message tree: elements, names and values are carved out of blocks that grow
// as the tree does (the first inside the message record itself) and are all given back together
// when the message goes. A message is used by one thread at a time, so nothing here is locked.
#ifndef BROKER_TREEMEMORY_HPP
#define BROKER_TREEMEMORY_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <utility>

namespace broker::detail {

class TreeMemory final : public std::pmr::memory_resource {
 public:
  TreeMemory() = default;
  TreeMemory(const TreeMemory &) = delete;
  TreeMemory &operator=(const TreeMemory &) = delete;
  // The allocation itself, inline for the callers that know they use this memory (the elements).
  // alignment is a power of two, as for every memory resource, so the padding is a mask and not
  // a division (which a resource called through its virtual do_allocate could not fold away).
  void *take(std::size_t bytes, std::size_t alignment) {
    std::size_t skip = padding(alignment);
    if (skip + bytes > room_) {
      startBlock(bytes + alignment);
      skip = padding(alignment);
    }
    void *place = current_ + skip;
    current_ += skip + bytes;
    room_ -= skip + bytes;
    return place;
  }

  ~TreeMemory() override {
    while (blocks_) {
      Block *previous = blocks_->previous;
      if (blocks_->size == SECOND_SIZE && !spare_.block && !spare_.closed) {
        static thread_local SpareRelease release;  // frees the spare block when the thread ends
        (void)release;
        spare_.block = blocks_;
      } else {
        ::operator delete(blocks_);
      }
      blocks_ = previous;
    }
  }

 private:
  // Enough for the root and an element or two, and small enough that a message record stays in
  // malloc's per-thread cache: most messages (lists, Environments) need no block.
  static constexpr std::size_t FIRST_SIZE = 512;
  // The first block outside the record: most message trees (a descriptor and a small body) need
  // one, and a block of this size is past malloc's per-thread cache, so one that a tree gave back
  // is kept for the thread's next tree.
  static constexpr std::size_t SECOND_SIZE = 4096;
  static constexpr std::size_t LARGEST_BLOCK = 64 * 1024;

  struct alignas(std::max_align_t) Block {
    Block *previous;
    std::size_t size;  // bytes after the header
  };

  // Plain data, so that trees freed while the thread's other objects are destroyed may still
  // look at it; closed once the spare block has been freed at the thread's end.
  struct SpareBlock {
    Block *block;
    bool closed;
  };
  static inline thread_local SpareBlock spare_{nullptr, false};
  struct SpareRelease {
    ~SpareRelease() {
      ::operator delete(spare_.block);
      spare_ = {nullptr, true};
    }
  };

  std::size_t padding(std::size_t alignment) const {
    return (0 - reinterpret_cast<std::uintptr_t>(current_)) & (alignment - 1);
  }

  void *do_allocate(std::size_t bytes, std::size_t alignment) override { return take(bytes, alignment); }

  // Space is reused only when the whole tree goes.
  void do_deallocate(void *, std::size_t, std::size_t) override {}

  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

  void startBlock(std::size_t atLeast) {
    const std::size_t size = std::max(atLeast, nextSize_);
    nextSize_ = std::min(nextSize_ * 2, LARGEST_BLOCK);
    Block *block = nullptr;
    if (size == SECOND_SIZE && spare_.block) {
      block = std::exchange(spare_.block, nullptr);
    } else {
      block = static_cast<Block *>(::operator new(sizeof(Block) + size));
      block->size = size;
    }
    block->previous = blocks_;
    blocks_ = block;
    current_ = reinterpret_cast<unsigned char *>(block + 1);
    room_ = size;
  }

  alignas(std::max_align_t) unsigned char first_[FIRST_SIZE];
  unsigned char *current_ = first_;
  std::size_t room_ = FIRST_SIZE;
  std::size_t nextSize_ = SECOND_SIZE;
  Block *blocks_ = nullptr;
};

}  // namespace broker::detail

#endif  // BROKER_TREEMEMORY_HPP

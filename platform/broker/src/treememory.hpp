// The memory of one message tree: elements, names and values are carved out of blocks that grow
// as the tree does (the first inside the message record itself) and are all given back together
// when the message goes. A message is used by one thread at a time, so nothing here is locked.
#ifndef BROKER_TREEMEMORY_HPP
#define BROKER_TREEMEMORY_HPP

#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>

namespace broker::detail {

class TreeMemory final : public std::pmr::memory_resource {
 public:
  TreeMemory() = default;
  TreeMemory(const TreeMemory &) = delete;
  TreeMemory &operator=(const TreeMemory &) = delete;
  ~TreeMemory() override {
    while (blocks_) {
      Block *previous = blocks_->previous;
      ::operator delete(blocks_);
      blocks_ = previous;
    }
  }

 private:
  // Enough for the root and an element or two, and small enough that a message record stays in
  // malloc's per-thread cache: most messages (lists, Environments) need no block.
  static constexpr std::size_t FIRST_SIZE = 512;
  static constexpr std::size_t LARGEST_BLOCK = 64 * 1024;

  struct alignas(std::max_align_t) Block {
    Block *previous;
  };

  void *do_allocate(std::size_t bytes, std::size_t alignment) override {
    void *place = current_;
    if (!std::align(alignment, bytes, place, room_)) {
      startBlock(bytes + alignment);
      place = current_;
      std::align(alignment, bytes, place, room_);
    }
    current_ = static_cast<unsigned char *>(place) + bytes;
    room_ -= bytes;
    return place;
  }

  // Space is reused only when the whole tree goes.
  void do_deallocate(void *, std::size_t, std::size_t) override {}

  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

  void startBlock(std::size_t atLeast) {
    const std::size_t size = std::max(atLeast, nextSize_);
    nextSize_ = std::min(nextSize_ * 2, LARGEST_BLOCK);
    auto *block = static_cast<Block *>(::operator new(sizeof(Block) + size));
    block->previous = blocks_;
    blocks_ = block;
    current_ = reinterpret_cast<unsigned char *>(block + 1);
    room_ = size;
  }

  alignas(std::max_align_t) unsigned char first_[FIRST_SIZE];
  unsigned char *current_ = first_;
  std::size_t room_ = FIRST_SIZE;
  std::size_t nextSize_ = 4096;
  Block *blocks_ = nullptr;
};

}  // namespace broker::detail

#endif  // BROKER_TREEMEMORY_HPP

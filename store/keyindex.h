// The keyed indexes of this process's store (internal to store/): the seeded hashes of the ids
// and names, and keyIndex_t, a hash table from a key to the FIFO of the timers with that key,
// threaded through the records' own link fields. The records and FIFO links are slab.h's.
#ifndef STORE_KEYINDEX_H
#define STORE_KEYINDEX_H

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string_view>

#include "runtime/clock.h"
#include "store/slab.h"

namespace timerstore {

// ---- Hashing the keys ----
// A 24-byte id is three 64-bit words folded by two 128-bit multiplications with secret words
// chosen when the process starts, so ids chosen from outside cannot be made to share slots.
// The MsgId+CorrelId key's hash is made from the two id hashes, so each id is hashed once.
struct hashSeeds_t {
  uint64_t word[6];
  hashSeeds_t() {
    try {
      std::random_device device;
      for (uint64_t &w : word) w = (uint64_t(device()) << 32 | device()) | 1;
    } catch (const std::exception &) {  // no entropy source: the clock and an address will do
      uint64_t x = uint64_t(clockMilliseconds()) ^ reinterpret_cast<uintptr_t>(this);
      for (uint64_t &w : word) w = (x = x * 6364136223846793005u + 1442695040888963407u) | 1;
    }
  }
};

inline const hashSeeds_t &hashSeeds() {
  static const hashSeeds_t seeds;
  return seeds;
}

inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t idHash(const unsigned char *id) {
  const uint64_t *seed = hashSeeds().word;
  uint64_t w[3];
  std::memcpy(w, id, sizeof w);
  static_assert(sizeof w == TIMER_ID_LENGTH);
  return fold(fold(w[0] ^ seed[0], w[1] ^ seed[1]) ^ w[2], seed[2]);
}

inline uint64_t bothHash(uint64_t msgIdHash, uint64_t correlIdHash) {
  const uint64_t *seed = hashSeeds().word;
  return fold(msgIdHash ^ seed[3], correlIdHash ^ seed[4]);
}

inline uint64_t nameHash(std::string_view name) { return std::hash<std::string_view>{}(name) ^ hashSeeds().word[5]; }

// ---- Local indexes ----
// Each index maps a key's hash, by open addressing with linear probing, to the FIFO of the
// timers with that key, in the order they were indexed. The slot keeps 32 bits of the hash, so
// a probe reads a record only when they are equal; the key itself is read from the FIFO's first
// record, so a slot holds no copy of it; timers with equal keys share one slot.

// A record's key for an index: the id bytes, or the name without its terminator.
inline std::string_view keyOf(const timerInstance_t *instanceP, int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return {reinterpret_cast<const char *>(instanceP->msgId), TIMER_ID_LENGTH};
    case INDEX_CORRELID:
      return {reinterpret_cast<const char *>(instanceP->correlId), TIMER_ID_LENGTH};
    case INDEX_BOTH:  // msgId and correlId lie next to each other
      return {reinterpret_cast<const char *>(instanceP->msgId), TIMER_BOTH_IDS_LENGTH};
    default: {
      const char *name = timerNameOf(instanceP);
      return name == nullptr ? std::string_view() : std::string_view(name);
    }
  }
}

// The hash of a search's key (searchKeyOf, store.h).

inline uint64_t searchHashOf(std::string_view key, int indexType) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(key.data());
  switch (indexType) {
    case INDEX_MSGID:
    case INDEX_CORRELID:
      return idHash(bytes);
    case INDEX_BOTH:
      return bothHash(idHash(bytes), idHash(bytes + TIMER_ID_LENGTH));
    default:
      return nameHash(key);
  }
}

// The hashes of an unnamed record's three keys.
struct idHashes_t {
  uint64_t msgId, correlId, both;
  explicit idHashes_t(const timerInstance_t *instanceP)
      : msgId(idHash(instanceP->msgId)), correlId(idHash(instanceP->correlId)), both(bothHash(msgId, correlId)) {}
};

class keyIndex_t {
 public:
  keyIndex_t(int indexType, chainLinks_t links) : indexType_(indexType), links_(links) {}

  chainLinks_t links() const { return links_; }
  size_t length() const { return length_; }

  // Asks for the cache line of the key's home slot ahead of an append or a remove.
  void prefetch(uint64_t hash) const {
    if (size_ != 0) __builtin_prefetch(&slots_[tagOf(hash) & mask()], 1);
  }

  // Room for one more key; false when memory is short for a larger table.
  bool makeRoom() { return (used_ + 1) * 2 <= size_ || grow(); }

  // Only after makeRoom.
  void append(timerInstance_t *instanceP, localRef_t ref, uint64_t hash) {
    const uint32_t tag = tagOf(hash);
    size_t i = probe(keyOf(instanceP, indexType_), tag, ref);
    if (slots_[i].head == 0) {
      slots_[i].tag = tag;
      used_++;
    }
    push(slots_[i], instanceP, ref);
    length_++;
  }

  void remove(timerInstance_t *instanceP, localRef_t ref, uint64_t hash) {
    size_t i = find(keyOf(instanceP, indexType_), tagOf(hash), ref);
    if (i == NONE) return;
    unlink(slots_[i], instanceP, ref);
    length_--;
    if (slots_[i].head == 0) erase(i);
  }

  localRef_t first(std::string_view key, uint64_t hash) const {
    size_t i = find(key, tagOf(hash), 0);
    return i == NONE ? 0 : slots_[i].head;
  }

  // Calls visit(ref) with the first timer of every key's FIFO, in no particular order.
  template <typename Visit>
  void forEachFirst(Visit visit) const {
    for (size_t i = 0; i < size_; ++i)
      if (slots_[i].head != 0) visit(slots_[i].head);
  }

 private:
  // A slot is 8 bytes: 32 bits of the key's hash, which also give its home slot, and the first
  // timer of the key's FIFO. The first timer's prev link names the last one (it has no
  // predecessor to name), so that the FIFO needs no tail in the slot.
  struct slot_t {
    uint32_t tag = 0;
    localRef_t head = 0;  // 0: the slot is free
  };
  static constexpr size_t NONE = SIZE_MAX;
  static constexpr size_t INITIAL_SLOTS = 16;

  static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }
  size_t mask() const { return size_ - 1; }

  void push(slot_t &slot, timerInstance_t *instanceP, localRef_t ref) {
    instanceP->*links_.next = 0;
    if (slot.head == 0) {
      slot.head = ref;
      instanceP->*links_.prev = ref;
      return;
    }
    timerInstance_t *firstP = instanceAt(slot.head);
    const localRef_t last = firstP->*links_.prev;
    instanceAt(last)->*links_.next = ref;
    instanceP->*links_.prev = last;
    firstP->*links_.prev = ref;
  }

  void unlink(slot_t &slot, timerInstance_t *instanceP, localRef_t ref) {
    const localRef_t next = instanceP->*links_.next, prev = instanceP->*links_.prev;
    if (slot.head == ref) {
      slot.head = next;
      if (next != 0) instanceAt(next)->*links_.prev = prev;  // the new first names the last
    } else {
      instanceAt(prev)->*links_.next = next;
      if (next != 0)
        instanceAt(next)->*links_.prev = prev;
      else
        instanceAt(slot.head)->*links_.prev = prev;  // the last one went
    }
    instanceP->*links_.next = 0;
    instanceP->*links_.prev = 0;
  }

  // `ref` is the record the key was read from: a FIFO that it heads needs no comparison.
  bool holds(size_t i, std::string_view key, uint32_t tag, localRef_t ref) const {
    if (slots_[i].tag != tag) return false;
    if (slots_[i].head == ref) return true;
    prefetchRecord(slots_[i].head);
    return keyOf(instanceAt(slots_[i].head), indexType_) == key;
  }

  // The slot holding the key, or the free slot where it belongs.
  size_t probe(std::string_view key, uint32_t tag, localRef_t ref) const {
    size_t i = tag & mask();
    while (slots_[i].head != 0 && !holds(i, key, tag, ref)) i = (i + 1) & mask();
    return i;
  }

  size_t find(std::string_view key, uint32_t tag, localRef_t ref) const {
    if (used_ == 0) return NONE;
    size_t i = probe(key, tag, ref);
    return slots_[i].head == 0 ? NONE : i;
  }

  bool grow() {
    const size_t oldSize = size_, newSize = size_ == 0 ? INITIAL_SLOTS : 2 * size_;
    if (newSize > (size_t(1) << 32)) return false;  // homes come from 32 bits
    std::unique_ptr<slot_t[], tableDeleter_t> grown(static_cast<slot_t *>(allocateTable(newSize * sizeof(slot_t))));
    if (!grown) return false;
    std::uninitialized_value_construct_n(grown.get(), newSize);
    grown.swap(slots_);
    size_ = newSize;
    for (size_t k = 0; k < oldSize; ++k) {
      const slot_t &slot = grown[k];
      if (slot.head == 0) continue;
      size_t i = slot.tag & mask();
      while (slots_[i].head != 0) i = (i + 1) & mask();
      slots_[i] = slot;
    }
    return true;
  }

  // Frees slot i and moves later slots of the same probe run back, so that no run has a gap.
  void erase(size_t i) {
    for (size_t j = (i + 1) & mask(); slots_[j].head != 0; j = (j + 1) & mask()) {
      size_t home = slots_[j].tag & mask();
      bool staysPut = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (staysPut) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = slot_t{};
    used_--;
  }

  int indexType_;
  chainLinks_t links_;
  std::unique_ptr<slot_t[], tableDeleter_t> slots_;
  size_t size_ = 0;
  size_t used_ = 0;    // slots in use, one per distinct key
  size_t length_ = 0;  // timers in the index
};

}  // namespace timerstore

#endif  // STORE_KEYINDEX_H

// Message trees: element records in their message's memory, navigation, search, creation, detach
// and copy, names and types.
// Typed values are in values.cpp; messages and their bit streams in message.cpp.
#include <cstring>

#include "internal.hpp"

using namespace broker::detail;

namespace broker::detail {

// Walks the chain of made elements rather than the tree, so elements that unlink took out of the
// tree are reached too. Once the magic is cleared, liveElement refuses the handle.
void markElementsDead(CciMessage *message) {
  for (CciElement *e = message->lastMade; e; e = e->madeBefore) e->magic = Magic{};
}

void setTextValue(CciElement *element, std::u16string_view text) {
  // A value that is already text is assigned in place and keeps its allocator, so storage it has
  // can serve again; the message's memory takes nothing back before the whole tree goes.
  if (auto *current = std::get_if<Text>(&element->value)) {
    current->assign(text);
  } else {
    // The message's memory is passed as the allocator, so the characters live and go with the
    // element's own message.
    element->value.emplace<Text>(text, &element->owner->memory);
  }
}

void setAsciiTextValue(CciElement *element, std::string_view ascii) {
  if (auto *current = std::get_if<Text>(&element->value)) {
    current->assign(ascii.begin(), ascii.end());
  } else {
    element->value.emplace<Text>(ascii.begin(), ascii.end(), &element->owner->memory);
  }
}

void setBytesValue(CciElement *element, const CciByte *bytes, std::size_t size) {
  if (auto *current = std::get_if<Bytes>(&element->value)) {
    current->assign(bytes, bytes + size);
  } else {
    element->value.emplace<Bytes>(bytes, bytes + size, &element->owner->memory);
  }
}

// Copies the value alone; the caller must set valueType to match, as copyChildren does. Text and
// bytes go through the setters so that their storage comes from the target's message, not the
// source's.
void copyValue(const CciElement *source, CciElement *target) {
  if (const auto *text = std::get_if<Text>(&source->value)) {
    setTextValue(target, *text);
  } else if (const auto *bytes = std::get_if<Bytes>(&source->value)) {
    setBytesValue(target, bytes->data(), bytes->size());
  } else {
    target->value = source->value;
  }
}

// Takes the element out of its parent's list with its own children still attached. With siblings
// A, B, C, unlinking B joins A and C; unlinking an only child leaves both of the parent's end
// pointers null.
void unlink(CciElement *element) {
  CciElement *parent = element->parent;
  // A root or an element already detached has no list to leave, so a second call does nothing.
  if (!parent) return;
  (element->previous ? element->previous->next : parent->firstChild) = element->next;
  (element->next ? element->next->previous : parent->lastChild) = element->previous;
  // The three links are cleared together: an element without a parent has no siblings either.
  element->parent = element->next = element->previous = nullptr;
}

// The child must not be in a list already, since its old neighbours are not updated here.
void insertLastChild(CciElement *parent, CciElement *child) {
  child->parent = parent;
  // Read before lastChild is overwritten below; in an empty parent it is null and the child
  // becomes firstChild as well.
  child->previous = parent->lastChild;
  child->next = nullptr;
  (parent->lastChild ? parent->lastChild->next : parent->firstChild) = child;
  parent->lastChild = child;
}

// The sibling must have a parent: when it is the first child, the parent's firstChild is what gets
// changed. Public callers ensure this through create's needsParent.
void insertBefore(CciElement *sibling, CciElement *element) {
  CciElement *parent = sibling->parent;
  element->parent = parent;
  element->next = sibling;
  element->previous = sibling->previous;
  (sibling->previous ? sibling->previous->next : parent->firstChild) = element;
  // Comes last because the lines above still need the sibling's old previous link.
  sibling->previous = element;
}

// Needs a sibling with a parent. At the end of the list it appends instead, so that the parent's
// lastChild moves too.
void insertAfter(CciElement *sibling, CciElement *element) {
  if (sibling->next) {
    insertBefore(sibling->next, element);
  } else {
    insertLastChild(sibling->parent, element);
  }
}

// Copies are made in the target's message, so the two trees never share a record.
void copyChildren(const CciElement *source, CciElement *target) {
  for (const CciElement *child = source->firstChild; child; child = child->next) {
    CciElement *copy = newElement(target->owner, std::u16string_view(child->name));
    copy->type = child->type;
    copy->valueType = child->valueType;
    copyValue(child, copy);
    // The parser goes along, so a copied message body still knows which parser it belongs to.
    copy->parser = child->parser;
    insertLastChild(target, copy);
    // Depth first, and each copy is appended, so the order of siblings is kept at every level.
    copyChildren(child, copy);
  }
}

bool liveElement(const CciElement *element) { return element && element->magic == Magic::element; }

}  // namespace broker::detail

namespace {

// Checks the handle and sets the return code: CCI_INVALID_ARGUMENT for a null or foreign handle.
bool check(int *returnCode, const CciElement *element) {
  bool ok = liveElement(element);
  // Success is set before the caller does its work, so callers only have to overwrite it when
  // something later fails.
  setRc(returnCode, ok ? CCI_SUCCESS : CCI_INVALID_ARGUMENT);
  return ok;
}

// Tests `from` itself first, then its later siblings, never their children. Finding nothing is no
// error: the result is null and the code stays CCI_SUCCESS from check.
CciElement *search(int *returnCode, CciElement *from, int mode, int elementType, const CciChar *name) {
  if (mode != CCI_COMPARE_MODE_TYPE && mode != CCI_COMPARE_MODE_NAME && mode != CCI_COMPARE_MODE_NAME_TYPE) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // Only a search by type alone can do without a name.
  if (!name && mode != CCI_COMPARE_MODE_TYPE) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // The name's length is taken once, not at every sibling; a sibling of another length or first
  // unit is passed over without comparing the rest.
  const std::u16string_view wanted = name ? std::u16string_view(name) : std::u16string_view();
  const bool byName = mode != CCI_COMPARE_MODE_TYPE, byType = mode != CCI_COMPARE_MODE_NAME;
  const unsigned type = static_cast<unsigned>(elementType);
  for (CciElement *e = from; e; e = e->next) {
    if (byName) {
      const std::u16string_view candidate = e->name;
      if (candidate.size() != wanted.size()) continue;
      // The test for an empty name comes first because an empty view has no first unit to read.
      if (!wanted.empty() && (candidate[0] != wanted[0] || candidate != wanted)) continue;
    }
    // Every bit asked for must be set, and extra bits do no harm: asking for 0x3 accepts 0x7 but
    // not 0x1, and asking for 0 accepts any type.
    if (byType && (static_cast<unsigned>(e->type) & type) != type) continue;
    return e;
  }
  return nullptr;
}

// A new element placed by `place`, which may refuse (a sibling outside any tree).
template <typename Place>
CciElement *create(int *returnCode, CciElement *anchor, bool needsParent, Place place) {
  if (!check(returnCode, anchor)) return nullptr;
  // Refused before newElement runs, so a failed call takes no memory from the message.
  if (needsParent && !anchor->parent) {
    setRc(returnCode, CCI_NOT_ATTACHED);
    return nullptr;
  }
  CciElement *element = newElement(anchor->owner);
  place(anchor, element);
  return element;
}

}  // namespace

extern "C" {

// Null has two meanings in the navigation calls: a bad handle, or no such neighbour. Only the
// return code tells them apart.
CciElement *cniFirstChild(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->firstChild : nullptr;
}

CciElement *cniLastChild(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->lastChild : nullptr;
}

CciElement *cniNextSibling(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->next : nullptr;
}

CciElement *cniPreviousSibling(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->previous : nullptr;
}

CciElement *cniParent(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->parent : nullptr;
}

CciElement *cniSearchFirstChild(int *returnCode, CciElement *element, int mode, int elementType,
                                const CciChar *name) {
  return check(returnCode, element) ? search(returnCode, element->firstChild, mode, elementType, name) : nullptr;
}

// Starts after the given element, so passing each result back in visits the matches one by one.
CciElement *cniSearchNextSibling(int *returnCode, CciElement *element, int mode, int elementType,
                                 const CciChar *name) {
  return check(returnCode, element) ? search(returnCode, element->next, mode, elementType, name) : nullptr;
}

// Returns the full length with the terminator, whatever was copied. For the name "abc" a buffer of
// 3 receives "ab" and a terminator, and the call returns 4 with CCI_BUFFER_TOO_SMALL; a buffer of
// 4 succeeds.
CciSize cniElementName(int *returnCode, CciElement *element, CciChar *buffer, CciSize bufferLength) {
  if (!check(returnCode, element)) return 0;
  CciSize size = static_cast<CciSize>(element->name.size()) + 1;
  // A call without a buffer is how to ask for the length; it reports CCI_BUFFER_TOO_SMALL as well.
  if (!buffer || bufferLength <= 0) {
    setRc(returnCode, CCI_BUFFER_TOO_SMALL);
    return size;
  }
  CciSize copied = std::min(size - 1, bufferLength - 1);
  std::memcpy(buffer, element->name.data(), static_cast<std::size_t>(copied) * sizeof(CciChar));
  buffer[copied] = 0;
  if (copied < size - 1) setRc(returnCode, CCI_BUFFER_TOO_SMALL);
  return size;
}

int cniElementType(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->type : CCI_ELEMENT_TYPE_UNKNOWN;
}

int cniElementValueType(int *returnCode, CciElement *element) {
  return check(returnCode, element) ? element->valueType : CCI_VALUE_TYPE_UNKNOWN;
}

void cniSetElementName(int *returnCode, CciElement *element, const CciChar *name) {
  if (!check(returnCode, element)) return;
  if (!name) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return;
  }
  // The name is copied up to its terminator, so the caller keeps its own buffer.
  element->name = name;
}

void cniSetElementType(int *returnCode, CciElement *element, int elementType) {
  if (check(returnCode, element)) element->type = elementType;
}

CciElement *cniCreateElementAsFirstChild(int *returnCode, CciElement *parent) {
  return create(returnCode, parent, false, [](CciElement *p, CciElement *e) {
    // insertBefore needs a sibling to stand before, so a parent without children takes the other
    // path.
    if (p->firstChild) {
      insertBefore(p->firstChild, e);
    } else {
      insertLastChild(p, e);
    }
  });
}

CciElement *cniCreateElementAsLastChild(int *returnCode, CciElement *parent) {
  return create(returnCode, parent, false, insertLastChild);
}

CciElement *cniCreateElementBefore(int *returnCode, CciElement *sibling) {
  return create(returnCode, sibling, true, insertBefore);
}

CciElement *cniCreateElementAfter(int *returnCode, CciElement *sibling) {
  return create(returnCode, sibling, true, insertAfter);
}

CciElement *cniCreateElementAsLastChildUsingParser(int *returnCode, CciElement *parent, const CciChar *parserName) {
  if (!check(returnCode, parent)) return nullptr;
  if (!parserName) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // The name "none" gives the BLOB parser, not Parser::none, which stands for an unknown name.
  // That one must stop here, because createBody would make a BLOB body for it.
  Parser parser = parserNamed(parserName);
  if (parser == Parser::none) {
    setRc(returnCode, CCI_UNKNOWN_PARSER);
    return nullptr;
  }
  return createBody(parent, parser);
}

// The detached element keeps its subtree and stays a live handle, so it can still be read or
// copied from; its memory is not given back here.
void cniDetach(int *returnCode, CciElement *element) {
  if (!check(returnCode, element)) return;
  if (!element->parent) {
    setRc(returnCode, CCI_NOT_ATTACHED);
    return;
  }
  unlink(element);
}

void cniCopyElementTree(int *returnCode, CciElement *source, CciElement *target) {
  if (!check(returnCode, source) || !check(returnCode, target)) return;
  // Starting at the target itself also catches source and target being the same element. A target
  // above the source is allowed.
  for (const CciElement *up = target; up; up = up->parent) {
    if (up == source) {  // copying a tree into itself would never end
      setRc(returnCode, CCI_INVALID_ARGUMENT);
      return;
    }
  }
  // Only the source's children are copied, after any the target already has; the target's own
  // name, type and value stay as they were.
  copyChildren(source, target);
}

}  // extern "C"

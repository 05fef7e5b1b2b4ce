// Dotted element paths ("Root.XML.Order.Id", "Environment.Variables.Name"): resolving them in the
// message or its Environment tree, creating what is missing (a fresh XML or BLOB body included), and
// creating single child and sibling elements. Value texts are in values.cpp.
#include <string>

#include "message/elements.h"
#include "message/traceret.h"
#include "message/utilities.h"
#include "runtime/unicode.h"

// Walks a dotted path from the tree its prefix picks down to one element. locateElementInMessage
// chooses the message's own root or the root of its Environment message, then passes the rest of
// the path to locateElementInTree, which handles one segment per call and recurses for the
// remainder. A missing segment ends the search with null or, when creation is asked for, is added
// through createMessageBody or createChildElement. The optional createdP flag carries back whether
// the walk set out to add anything. createSiblingElement stands apart from the walk but shares
// nameAndTypeElement with createChildElement.
const CciChar U_ROOT_VAL[] = u"Root";
const CciChar U_ENVIRONMENT_VAL[] = u"Environment";
const CciChar U_XML_VAL[] = u"XML";
// The parser name given to the broker for a BLOB body; the path segment that asks for such a body
// is "BLOB".
const CciChar U_NONE_VAL[] = u"none";
const CciChar U_BLOB_VAL[] = u"BLOB";
const CciChar U_PATH_SEPARATOR_VAL[] = u".";

namespace {

// Compares prefixLength units without looking for the end of either string, so the callers first
// check that the path is long enough.
bool startsWith(const CciChar *path, const CciChar *prefix, size_t prefixLength) {
  for (size_t i = 0; i < prefixLength; ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

// Without a selector the position in the path decides: for "Order.Id" a new Order becomes a NAME
// folder and a new Id a NAME_VALUE, which can hold a value. With a selector, last is ignored and
// each segment created on the way gets the selected type. An unknown selector gives 0.
int32_t createdElementType(const int32_t *elementType, bool last) {
  if (elementType == nullptr) return last ? CCI_ELEMENT_TYPE_NAME_VALUE : CCI_ELEMENT_TYPE_NAME;
  switch (*elementType) {
    case ELEMENT_TYPE_NAME: return CCI_ELEMENT_TYPE_NAME;
    case ELEMENT_TYPE_VALUE: return CCI_ELEMENT_TYPE_VALUE;
    case ELEMENT_TYPE_NAME_VALUE: return CCI_ELEMENT_TYPE_NAME_VALUE;
    default: return 0;
  }
}

const char *selectorName(const int32_t *elementType) {
  if (elementType == nullptr) return "null";
  switch (*elementType) {
    case ELEMENT_TYPE_NAME: return "ELEMENT_TYPE_NAME";
    case ELEMENT_TYPE_VALUE: return "ELEMENT_TYPE_VALUE";
    case ELEMENT_TYPE_NAME_VALUE: return "ELEMENT_TYPE_NAME_VALUE";
    default: return "UNKNOWN";
  }
}

const char *flagText(bool_t flag) { return flag ? "TRUE" : "FALSE"; }

// Replaces the message's body by an empty one of the parser's kind.
CciElement *createMessageBody(CciMessage *message, CciElement *root, const CciChar *parserName) {
  // The old body goes before the new one is appended, so the root does not hold both. If the
  // creation then fails, the message is left without a body.
  deleteMessageBody(message);
  int rc = CCI_SUCCESS;
  CciElement *body = cniCreateElementAsLastChildUsingParser(&rc, root, parserName);
  // Compares addresses, not text, which works because the caller passes the U_XML_VAL array
  // itself. The result merely picks the trace message.
  if (body == nullptr && parserName == U_XML_VAL)
    TRACE_MID_ERROR("Failed to create new message XML body (cniCreateElementAsLastChildUsingParser rc=%d)", rc);
  else if (body == nullptr)
    TRACE_MID_ERROR("Failed to create new message BLOB body (cniCreateElementAsLastChildUsingParser rc=%d)", rc);
  return body;
}

}  // namespace

CciElement *locateElementInMessage(CciMessage *message, const CciChar *elementName, bool_t createElement,
                                   const int32_t *elementTypeP, int32_t *createdP) {
  TRACE_FUNCTION("locateElementInMessage");
  TRACE_ENTER("message=%p, elementName='%s', createElement=%s, elementTypeP=%s, createdP=%p",
              static_cast<void *>(message), UCToString(elementName).c_str(), flagText(createElement), selectorName(elementTypeP),
              static_cast<void *>(createdP));
  // Cleared before the first return, so the caller can read the flag after a failure too.
  if (createdP != nullptr) *createdP = 0;
  if (elementName == nullptr) RETURN_TYPE(1, "CciElement *", static_cast<CciElement *>(nullptr));
  const std::u16string path(elementName);
  const std::u16string root(U_ROOT_VAL), environment(U_ENVIRONMENT_VAL);
  int rc = CCI_SUCCESS;
  CciElement *top = nullptr;
  size_t prefixLength = 0;
  if (path.size() >= root.size() && startsWith(elementName, U_ROOT_VAL, root.size())) {
    top = cniRootElement(&rc, message);
    if (top == nullptr) TRACE_MID_ERROR("cniRootElement for message FAILED");
    prefixLength = root.size();
  } else if (path.size() >= environment.size() && startsWith(elementName, U_ENVIRONMENT_VAL, environment.size())) {
    // The Environment tree hangs under a message of its own, so its root is not the root of the
    // message passed in. locateElementInTree relies on that difference.
    CciMessage *environmentMessage = cniGetEnvironmentMessage(&rc, message);
    if (environmentMessage == nullptr) TRACE_MID_ERROR("cniGetEnvironmentMessage for message FAILED");
    else top = cniRootElement(&rc, environmentMessage);
    prefixLength = environment.size();
  }
  // A null top stands for an unknown prefix as well as a failed broker call. A bare "Root" or
  // "Environment" has nothing after the prefix, so the tree's root itself is the result.
  if (top == nullptr || path.size() <= prefixLength) RETURN_TYPE(2, "CciElement *", top);

  // For "Root.XML.Order.Id" dot is 4 and the walk starts at elementName + 5, which is
  // "XML.Order.Id". "Root1" is longer than its prefix but has no dot, so it ends in null.
  const size_t dot = path.find(U_PATH_SEPARATOR_VAL[0]);
  if (dot == std::u16string::npos) {
    TRACE_MID_ERROR("Path '%S' names no element after its prefix", elementName);
    RETURN_TYPE(3, "CciElement *", static_cast<CciElement *>(nullptr));
  }
  RETURN_TYPE(4, "CciElement *",
              locateElementInTree(message, top, elementName + dot + 1, createElement, elementTypeP, 1, createdP));
}

// An existing segment is used as it is; elementType applies to created ones only. Elements made
// before a later segment fails stay in the tree, so a null result does not mean that the tree is
// unchanged.
CciElement *locateElementInTree(CciMessage *message, CciElement *currentElement, const CciChar *elementNameAndPath,
                                bool_t createElement, const int32_t *elementType, bool_t firstElementUnderRoot,
                                int32_t *createdP) {
  TRACE_FUNCTION("locateElementInTree");
  TRACE_ENTER("message=%p, currentElement=%p, elementNameAndPath='%s', createElement=%s, elementType=%s, "
              "firstElementUnderRoot=%s, createdP=%p",
              static_cast<void *>(message), static_cast<void *>(currentElement), UCToString(elementNameAndPath).c_str(),
              flagText(createElement), selectorName(elementType), flagText(firstElementUnderRoot),
              static_cast<void *>(createdP));
  if (createdP != nullptr) *createdP = 0;
  if (currentElement == nullptr || elementNameAndPath == nullptr)
    RETURN_TYPE(1, "CciElement *", static_cast<CciElement *>(nullptr));
  const std::u16string path(elementNameAndPath);
  // The first call sees the longest path, so this check also bounds the depth of the recursion.
  if (path.size() > static_cast<size_t>(ELEMENT_PATH_LENGTH)) {
    TRACE_MID_ERROR("Element path longer than %d characters", ELEMENT_PATH_LENGTH);
    RETURN_TYPE(2, "CciElement *", static_cast<CciElement *>(nullptr));
  }
  // For "Order.Id" dot is 5, name is "Order" and last is false. Without a dot, substr takes the
  // whole path and the segment is the last.
  const size_t dot = path.find(U_PATH_SEPARATOR_VAL[0]);
  const std::u16string name = path.substr(0, dot);
  const bool last = dot == std::u16string::npos;

  CciElement *element = searchChild(currentElement, CCI_ELEMENT_TYPE_NAME, name.c_str());
  if (element != nullptr) {
    TRACE_MID_INFO("Element '%s' located at %p", UCToString(name.c_str()).c_str(), static_cast<void *>(element));
  } else {
    if (!createElement) {
      TRACE_MID_INFO("Requested element not found in message, returning NULL");
      RETURN_TYPE(3, "CciElement *", element);
    }
    // Set before the attempt, because even a failed creation can change the tree: the old body may
    // be gone, or a new element may be left without its name or type.
    if (createdP != nullptr) *createdP = 1;
    int rc = CCI_SUCCESS;
    // A new body replaces the message's own body only; under the Environment tree "XML" and "BLOB"
    // are ordinary names.
    const bool underMessageRoot = firstElementUnderRoot && cniRootElement(&rc, message) == currentElement;
    // Here the strings are compared by content, since name is a copy cut from the path.
    if (underMessageRoot && name == U_XML_VAL)
      element = createMessageBody(message, currentElement, U_XML_VAL);
    else if (underMessageRoot && name == U_BLOB_VAL)
      element = createMessageBody(message, currentElement, U_NONE_VAL);
    else
      element = createChildElement(currentElement, name.c_str(), createdElementType(elementType, last));
    if (element == nullptr) RETURN_TYPE(4, "CciElement *", element);
  }
  if (last) {
    TRACE_MID_INFO("End of path reached, returning element located at %p", static_cast<void *>(element));
    RETURN_TYPE(5, "CciElement *", element);
  }
  // The recursive call clears its flag on entry, so it gets a separate one; OR-ing the two keeps a
  // 1 that was set at this level.
  int32_t createdBelow = 0;
  CciElement *found = locateElementInTree(message, element, elementNameAndPath + dot + 1, createElement, elementType,
                                          0, createdP != nullptr ? &createdBelow : nullptr);
  if (createdP != nullptr) *createdP |= createdBelow;
  RETURN_TYPE(6, "CciElement *", found);
}

namespace {

// Names the new element (unless the name is null) and sets its type; false when either fails. The
// element stays in the tree either way.
bool nameAndTypeElement(CciElement *element, const CciChar *name, int32_t elementType) {
  int rc = CCI_SUCCESS;
  if (name != nullptr) {
    cniSetElementName(&rc, element, name);
    if (rc != CCI_SUCCESS) {
      TRACE_MID_ERROR("Failed to set child element name (cniSetElementName rc=%d)", rc);
      return false;
    }
  }
  cniSetElementType(&rc, element, elementType);
  if (rc != CCI_SUCCESS) {
    TRACE_MID_ERROR("Failed to set child element type (cniSetElementType rc=%d)", rc);
    return false;
  }
  return true;
}

}  // namespace

// Null has two meanings: nothing was created, or the new child is under the parent but its name or
// type could not be set.
CciElement *createChildElement(CciElement *parentElementP, const CciChar *elementName, int32_t elementType) {
  TRACE_FUNCTION("createChildElement");
  TRACE_ENTER("parentElementP=%p, elementName='%s', elementType=0x%.8x", static_cast<void *>(parentElementP),
              UCToString(elementName).c_str(), elementType);
  int rc = CCI_SUCCESS;
  CciElement *element = cniCreateElementAsLastChild(&rc, parentElementP);
  if (element == nullptr) {
    TRACE_MID_ERROR("Failed to create child element (cniCreateElementAsLastChild rc=%d)", rc);
    RETURN_TYPE(1, "CciElement *", element);
  }
  // A value element has no name.
  if (!nameAndTypeElement(element, elementType == CCI_ELEMENT_TYPE_VALUE ? nullptr : elementName, elementType))
    RETURN_TYPE(2, "CciElement *", static_cast<CciElement *>(nullptr));
  RETURN_TYPE(3, "CciElement *", element);
}

// Inserts directly after elementP, ahead of any siblings that already follow it, whereas
// createChildElement appends at the end.
CciElement *createSiblingElement(CciElement *elementP, const CciChar *elementName, int32_t elementType) {
  TRACE_FUNCTION("createSiblingElement");
  TRACE_ENTER("elementP=%p, elementName='%s', elementType=0x%.8x", static_cast<void *>(elementP),
              UCToString(elementName).c_str(), elementType);
  int rc = CCI_SUCCESS;
  CciElement *element = cniCreateElementAfter(&rc, elementP);
  if (element == nullptr) {
    TRACE_MID_ERROR("Failed to create sibling element (cniCreateElementAfter rc=%d)", rc);
    RETURN_TYPE(1, "CciElement *", element);
  }
  // A null name is replaced by U_NULL_STRING_VAL, so the name is set in any case.
  // createChildElement instead passes null on for value elements, which skips the naming.
  if (!nameAndTypeElement(element, elementName != nullptr ? elementName : U_NULL_STRING_VAL, elementType))
    RETURN_TYPE(2, "CciElement *", static_cast<CciElement *>(nullptr));
  RETURN_TYPE(3, "CciElement *", element);
}

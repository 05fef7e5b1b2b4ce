// Builds message trees element by element for the tests, through the broker's element calls, and
// holds the standard messages the header tests start from.
#ifndef TESTS_MESSAGE_TREES_H
#define TESTS_MESSAGE_TREES_H

#include <string>

#include "broker/cni.h"
#include "broker/host.hpp"

inline CciElement *addElement(CciElement *parent, int32_t elementType, const std::u16string &name = u"") {
  int rc = CCI_SUCCESS;
  CciElement *element = cniCreateElementAsLastChild(&rc, parent);
  if (!name.empty()) cniSetElementName(&rc, element, name.c_str());
  cniSetElementType(&rc, element, elementType);
  return element;
}

inline CciElement *addFolder(CciElement *parent, const std::u16string &name) {
  return addElement(parent, CCI_ELEMENT_TYPE_NAME, name);
}

inline void setText(CciElement *element, const std::u16string &text) {
  int rc = CCI_SUCCESS;
  cniSetElementCharacterValue(&rc, element, text.data(), static_cast<CciSize>(text.size()));
}

// A named field holding a CHARACTER value.
inline CciElement *addField(CciElement *parent, const std::u16string &name, const std::u16string &text) {
  CciElement *field = addElement(parent, CCI_ELEMENT_TYPE_NAME_VALUE, name);
  setText(field, text);
  return field;
}

// An unnamed value element holding text (the text content of an XML element).
inline CciElement *addText(CciElement *parent, const std::u16string &text) {
  CciElement *value = addElement(parent, CCI_ELEMENT_TYPE_VALUE);
  setText(value, text);
  return value;
}

// A message with a descriptor and an XML body parsed from `xml`.
inline broker::Message xmlMessage(const std::string &xml, const broker::Mqmd &mqmd = {}) {
  broker::MessageDraft draft;
  draft.mqmd = mqmd;
  draft.parser = "XML";
  draft.body = xml;
  return broker::Message::build(draft);
}

inline broker::Message blobMessage(const std::string &bytes = "abc") {
  broker::MessageDraft draft;
  draft.parser = "none";
  draft.body = bytes;
  return broker::Message::build(draft);
}

inline std::u16string nameOf(CciElement *element) {
  int rc = CCI_SUCCESS;
  CciChar name[257] = {};
  cniElementName(&rc, element, name, 257);
  return name;
}

inline int typeOf(CciElement *element) {
  int rc = CCI_SUCCESS;
  return cniElementType(&rc, element);
}

inline CciElement *firstChild(CciElement *e) {
  int rc = CCI_SUCCESS;
  return cniFirstChild(&rc, e);
}
inline CciElement *lastChild(CciElement *e) {
  int rc = CCI_SUCCESS;
  return cniLastChild(&rc, e);
}
inline CciElement *nextSibling(CciElement *e) {
  int rc = CCI_SUCCESS;
  return cniNextSibling(&rc, e);
}

#endif

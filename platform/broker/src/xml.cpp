// The body parsers: "XML" (read with expat, or by a reader of its own for plain documents, and
// written back with proper escaping) and "none", the BLOB parser that keeps the bytes as they are.
// Trees and values are in tree.cpp and values.cpp.
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "internal.hpp"

using namespace broker::detail;

namespace {

// Turns message bytes into a body element under a parent and turns such a body back into bytes.
// parseBody creates the body first, then either stores the bytes in one BLOB child or runs expat,
// whose callbacks grow the tree through the reader's current element and its pending text.
// writeBody goes the other way: for XML, content and folder call each other down the tree, and for
// a BLOB the children's bytes are joined. Failures travel as a false result plus a message in a
// caller-supplied string, and output is appended, so a failed write can leave partial text in out.
constexpr int maxDepth = 1000;  // deeper documents are refused rather than risking the stack

// name: an std::u16string_view, or an AsciiName widened unit for unit into the message's memory.
template <typename Name>
CciElement *addChild(CciElement *parent, const Name &name, int type) {
  CciElement *element = newElement(parent->owner, name);
  element->type = type;
  insertLastChild(parent, element);
  return element;
}

void setText(CciElement *element, std::u16string_view text) {
  element->valueType = CCI_VALUE_TYPE_CHARACTER;
  setTextValue(element, text);
}

// The same for ASCII text, widened unit for unit straight into the message's memory.
void setText(CciElement *element, std::string_view text) {
  element->valueType = CCI_VALUE_TYPE_CHARACTER;
  setAsciiTextValue(element, text);
}

bool isWhitespace(std::u16string_view text) {
  return text.find_first_not_of(u" \t\r\n") == std::u16string_view::npos;
}

// Indentation between child elements is layout, not content: drop it.
void dropLayout(CciElement *folder) {
  bool hasFolders = false;
  for (CciElement *c = folder->firstChild; c; c = c->next) hasFolders |= c->type == CCI_ELEMENT_TYPE_NAME;
  if (!hasFolders) return;
  for (CciElement *c = folder->firstChild; c;) {
    CciElement *next = c->next;
    if (c->type == CCI_ELEMENT_TYPE_VALUE && isWhitespace(std::get<Text>(c->value))) unlink(c);
    c = next;
  }
}

// Builds the tree under the body element from expat's callbacks.
struct XmlReader {
  XML_Parser parser = nullptr;
  // The element that new children go under: the body at first, then the innermost open tag.
  // onStart moves it down and onEnd moves it back to the parent.
  CciElement *current = nullptr;
  std::string text;  // character data not yet turned into a value element
  std::string error;
  int depth = 0;

  // Keeps only the first reason, since further callbacks may still run after the stop. XML_FALSE
  // makes the stop final, so XML_Parse reports an error and parseXml prefers this message to
  // expat's own.
  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  std::u16string wideOrFail(const char *utf8) {
    std::u16string out;
    if (!toUtf16(utf8, out)) fail("the parser produced malformed UTF-8");
    return out;
  }

  void flushText() {
    if (text.empty()) return;
    std::u16string value;
    if (!toUtf16(text, value)) fail("the parser produced malformed UTF-8");
    text.clear();
    setText(addChild(current, u"", CCI_ELEMENT_TYPE_VALUE), value);
  }

  static void onStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *self = static_cast<XmlReader *>(data);
    // Depth counts open tags, so 1000 nested elements pass and the 1001st is refused.
    if (++self->depth > maxDepth) return self->fail("the document is nested too deeply");
    // Pending text belongs to the element still open, so it is flushed before current moves. In
    // <a>x<b/>y</a>, a gets the value x, the folder b and the value y, in that order.
    self->flushText();
    self->current = addChild(self->current, self->wideOrFail(name), CCI_ELEMENT_TYPE_NAME);
    // Expat passes names and values alternately and ends the array with a null pointer, hence the
    // step of two.
    for (int i = 0; attributes[i]; i += 2) {
      CciElement *attribute = addChild(self->current, self->wideOrFail(attributes[i]), CCI_ELEMENT_TYPE_NAME_VALUE);
      setText(attribute, self->wideOrFail(attributes[i + 1]));
    }
  }

  static void onEnd(void *data, const XML_Char *) {
    auto *self = static_cast<XmlReader *>(data);
    self->flushText();
    dropLayout(self->current);
    self->current = self->current->parent;
    --self->depth;
  }

  static void onText(void *data, const XML_Char *s, int len) {
    auto *self = static_cast<XmlReader *>(data);
    // Expat may deliver one run of text in several calls, so pieces are collected until the next
    // start or end tag.
    if (self->depth > 0) self->text.append(s, static_cast<std::size_t>(len));
  }
};

// Reads plain documents without expat: ASCII elements, attributes and text, with no references,
// comments, processing instructions, declarations, CDATA sections or carriage returns. Most
// messages are such documents, and resetting expat for each costs more than reading one. The tree
// is the one XmlReader builds. A document outside that subset, or one this reader finds malformed,
// is refused here and goes to expat, which gives its tree or its error: this reader never accepts
// what expat would refuse.
class PlainXmlReader {
 public:
  PlainXmlReader(CciElement *body, std::string_view bytes)
      : current_(body), at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Builds the tree under the body; false when the document is not one for this reader, leaving
  // whatever it had built under the body.
  bool read() {
    skipSpace();
    if (!element()) return false;
    skipSpace();
    return at_ == end_;
  }

  // Bytes that may appear in a plain document: printable ASCII but '&', tab and line feed.
  static bool plainBytes(std::string_view bytes) {
    for (unsigned char c : bytes) {
      if (c >= 0x7F || c == '&' || (c < 0x20 && c != '\t' && c != '\n')) return false;
    }
    return true;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
  static bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool isNamePart(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // Skips white space; true when there was some.
  bool skipSpace() {
    const char *from = at_;
    while (at_ != end_ && isSpace(*at_)) ++at_;
    return at_ != from;
  }

  bool name(std::string_view &out) {
    const char *from = at_;
    if (at_ == end_ || !isNameStart(*at_)) return false;
    while (at_ != end_ && isNamePart(*at_)) ++at_;
    out = std::string_view(from, static_cast<std::size_t>(at_ - from));
    return true;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  static bool sameName(const CciElement *element, std::string_view name) {
    if (element->name.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (element->name[i] != static_cast<char16_t>(name[i])) return false;
    }
    return true;
  }

  // name S? '=' S? quoted value, after the white space that must separate it from what is before.
  bool attribute(CciElement *folder) {
    std::string_view attributeName;
    if (!name(attributeName)) return false;
    skipSpace();
    if (!take('=')) return false;
    skipSpace();
    if (at_ == end_ || (*at_ != '"' && *at_ != '\'')) return false;
    const char quote = *at_++;
    const char *from = at_;
    while (at_ != end_ && *at_ != quote) {
      // A '<' is malformed; tab and line feed would be turned into spaces: expat's to judge.
      if (*at_ == '<' || *at_ == '\t' || *at_ == '\n') return false;
      ++at_;
    }
    if (at_ == end_) return false;
    const std::string_view value(from, static_cast<std::size_t>(at_ - from));
    ++at_;
    for (const CciElement *c = folder->firstChild; c; c = c->next) {
      if (sameName(c, attributeName)) return false;  // a repeated attribute is malformed
    }
    setText(addChild(folder, AsciiName{attributeName}, CCI_ELEMENT_TYPE_NAME_VALUE), value);
    return true;
  }

  // An element from its '<' to the end of its end tag, its content read into a new folder.
  bool element() {
    std::string_view elementName;
    if (!take('<') || !name(elementName)) return false;
    if (++depth_ > maxDepth) return false;  // expat gives the error
    CciElement *folder = addChild(current_, AsciiName{elementName}, CCI_ELEMENT_TYPE_NAME);
    for (;;) {
      const bool spaced = skipSpace();
      if (take('/')) return take('>') && close(folder);
      if (take('>')) break;
      if (!spaced || !attribute(folder)) return false;
    }
    current_ = folder;
    for (;;) {
      const char *from = at_;
      const void *markup = std::memchr(at_, '<', static_cast<std::size_t>(end_ - at_));
      if (!markup) return false;
      at_ = static_cast<const char *>(markup);
      const std::string_view text(from, static_cast<std::size_t>(at_ - from));
      if (text.find("]]>") != std::string_view::npos) return false;  // malformed in content
      if (!text.empty()) setText(addChild(folder, AsciiName{}, CCI_ELEMENT_TYPE_VALUE), text);
      if (end_ - at_ < 2) return false;
      if (at_[1] == '/') break;
      if (!element()) return false;
    }
    at_ += 2;
    std::string_view endName;
    if (!name(endName) || endName != elementName) return false;
    skipSpace();
    if (!take('>')) return false;
    current_ = folder->parent;
    return close(folder);
  }

  bool close(CciElement *folder) {
    dropLayout(folder);
    --depth_;
    return true;
  }

  CciElement *current_;
  const char *at_;
  const char *end_;
  int depth_ = 0;
};

// One expat parser per thread, reset before each document: creating one costs more than parsing a
// small message, and a reset parser keeps the buffers it has grown. The parser's hash tables are
// salted with a secret drawn once for the thread instead of fresh system entropy per document
// (a system call and a random-generator pass each time): names in documents still cannot be
// chosen to collide, since the salt is neither fixed nor shown.
class ThreadParser {
 public:
  ThreadParser() : salt_(std::random_device{}()) {}
  ThreadParser(const ThreadParser &) = delete;
  ThreadParser &operator=(const ThreadParser &) = delete;
  ~ThreadParser() {
    if (parser_) XML_ParserFree(parser_);
  }
  // A parser ready for a new document, or null when there is no memory for one.
  XML_Parser fresh() {
    if (!parser_ || XML_ParserReset(parser_, nullptr) != XML_TRUE) {
      if (parser_) XML_ParserFree(parser_);
      parser_ = XML_ParserCreate(nullptr);
      if (!parser_) return nullptr;
    }
    XML_SetHashSalt(parser_, salt_);
    return parser_;
  }

 private:
  unsigned long salt_;
  XML_Parser parser_ = nullptr;
};

}  // namespace

bool broker::detail::parseXmlWithExpat(CciElement *body, std::string_view bytes, std::string &error) {
  static thread_local ThreadParser threadParser;
  XmlReader reader;
  reader.parser = threadParser.fresh();
  if (!reader.parser) {
    error = "out of memory for the XML parser";
    return false;
  }
  reader.current = body;
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, XmlReader::onStart, XmlReader::onEnd);
  XML_SetCharacterDataHandler(reader.parser, XmlReader::onText);
  bool ok = true;
  constexpr std::size_t chunk = 1 << 30;  // XML_Parse takes an int length
  std::size_t offset = 0;
  do {
    std::size_t n = std::min(chunk, bytes.size() - offset);
    bool last = offset + n == bytes.size();
    if (XML_Parse(reader.parser, bytes.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK) ok = false;
    offset += n;
  } while (ok && offset < bytes.size());
  if (!ok) {
    if (reader.error.empty()) {
      char where[96];
      std::snprintf(where, sizeof where, "XML parse error at line %lu, column %lu: ",
                    static_cast<unsigned long>(XML_GetCurrentLineNumber(reader.parser)),
                    static_cast<unsigned long>(XML_GetCurrentColumnNumber(reader.parser)) + 1);
      reader.error = where + std::string(XML_ErrorString(XML_GetErrorCode(reader.parser)));
    }
    error = reader.error;
  }
  return ok;
}

namespace {

// Plain documents are read by the reader of their own; expat reads every other.
bool parseXml(CciElement *body, std::string_view bytes, std::string &error) {
  if (PlainXmlReader::plainBytes(bytes)) {
    if (PlainXmlReader(body, bytes).read()) return true;
    while (body->firstChild) unlink(body->firstChild);  // what it built before it gave up
  }
  return parseXmlWithExpat(body, bytes, error);
}

bool isNameChar(char16_t c, bool first) {
  // Units from 0x80 up, surrogate halves included, are accepted here; name leaves malformed UTF-16
  // to toUtf8.
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0x80) return true;
  return !first && ((c >= u'0' && c <= u'9') || c == u'-' || c == u'.');
}

// Writes XML from a tree; the first failure stops it with a message.
struct XmlWriter {
  std::string &out;
  std::string &error;

  bool name(const CciElement *element) {
    const Text &n = element->name;
    bool ok = !n.empty();
    for (std::size_t i = 0; ok && i < n.size(); ++i) ok = isNameChar(n[i], i == 0);
    std::string utf8;
    if (!toUtf8(n, utf8)) ok = false;
    if (!ok) error = "the element name '" + utf8 + "' cannot be written as XML";
    out += utf8;
    return ok;
  }

  bool escaped(const CciElement *element, bool attribute) {
    std::string text;
    if (!valueText(element, text)) {
      error = "a value holds text that is not valid UTF-16";
      return false;
    }
    // The text is UTF-8 and c is unsigned, so bytes of multi-byte characters are 0x80 or more and
    // pass through unchanged instead of looking like control characters.
    for (unsigned char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        // A raw carriage return would be read back as a line feed, and a raw tab or line feed in
        // an attribute as a space; character references survive parsing.
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default:
          if (c < 0x20) {
            char why[64];
            std::snprintf(why, sizeof why, "the character U+%04X cannot be written as XML", c);
            error = why;
            return false;
          }
          out += static_cast<char>(c);
      }
    }
    return true;
  }

  // Keeps only the top byte, so types that differ in their lower 24 bits are written alike.
  static int kind(const CciElement *element) { return element->type & 0xFF000000; }

  // Named values directly under the body have no folder to be attributes of: they become elements.
  bool content(const CciElement *parent, bool top) {
    for (const CciElement *c = parent->firstChild; c; c = c->next) {
      switch (kind(c)) {
        case CCI_ELEMENT_TYPE_VALUE:
          if (!escaped(c, false)) return false;
          break;
        case CCI_ELEMENT_TYPE_NAME:
          if (!folder(c)) return false;
          break;
        case CCI_ELEMENT_TYPE_NAME_VALUE:
          if (!top) break;  // written as attributes of its folder
          out += '<';
          if (!name(c)) return false;
          out += '>';
          if (!escaped(c, false)) return false;
          out += "</";
          // The result can be ignored because the same name already passed for the start tag.
          name(c);
          out += '>';
          break;
        default: break;  // headers of other parsers (a DTD) are not part of the document
      }
    }
    return true;
  }

  bool folder(const CciElement *element) {
    out += '<';
    if (!name(element)) return false;
    bool empty = true;
    // Attributes may stand anywhere among the children but must go inside the start tag, so this
    // pass writes them and also finds out whether content follows. A folder with only attributes
    // becomes <a x="1"/>.
    for (const CciElement *c = element->firstChild; c; c = c->next) {
      if (kind(c) != CCI_ELEMENT_TYPE_NAME_VALUE) {
        empty = empty && kind(c) != CCI_ELEMENT_TYPE_NAME && kind(c) != CCI_ELEMENT_TYPE_VALUE;
        continue;
      }
      out += ' ';
      if (!name(c)) return false;
      out += "=\"";
      if (!escaped(c, true)) return false;
      out += '"';
    }
    if (empty) {
      out += "/>";
      return true;
    }
    out += '>';
    if (!content(element, false)) return false;
    out += "</";
    name(element);
    out += '>';
    return true;
  }
};

}  // namespace

namespace broker::detail {

Parser parserNamed(std::u16string_view name) {
  if (name == u"XML") return Parser::xml;
  // The name "none" selects the BLOB parser, whereas Parser::none means that the name is unknown.
  // Matching is case-sensitive.
  if (name == u"none") return Parser::blob;
  return Parser::none;
}

CciElement *createBody(CciElement *parent, Parser parser) {
  CciElement *body = parser == Parser::xml ? addChild(parent, u"XML", CCI_ELEMENT_TYPE_XML_BODY)
                                           : addChild(parent, u"BLOB", CCI_ELEMENT_TYPE_NAME);
  body->parser = parser;
  return body;
}

int parseBody(CciElement *parent, Parser parser, std::string_view bytes, std::string &error) {
  if (parser == Parser::none) return CCI_UNKNOWN_PARSER;
  CciElement *body = createBody(parent, parser);
  if (parser == Parser::blob) {
    CciElement *blob = addChild(body, u"BLOB", CCI_ELEMENT_TYPE_NAME_VALUE);
    blob->valueType = CCI_VALUE_TYPE_BYTEARRAY;
    setBytesValue(blob, reinterpret_cast<const CciByte *>(bytes.data()), bytes.size());
    return CCI_SUCCESS;
  }
  if (!parseXml(body, bytes, error)) {
    unlink(body);
    return CCI_PARSE_ERROR;
  }
  return CCI_SUCCESS;
}

bool writeBody(const CciElement *body, Parser parser, std::string &out, std::string &error) {
  if (parser == Parser::xml) {
    XmlWriter writer{out, error};
    return writer.content(body, true);
  }
  for (const CciElement *c = body->firstChild; c; c = c->next) {
    if (c->name != u"BLOB") continue;
    if (c->valueType == CCI_VALUE_TYPE_BYTEARRAY) {
      const auto &bytes = std::get<Bytes>(c->value);
      out.append(bytes.begin(), bytes.end());
    } else if (c->valueType != CCI_VALUE_TYPE_UNKNOWN) {
      std::string text;
      if (!valueText(c, text)) {
        error = "the BLOB holds text that is not valid UTF-16";
        return false;
      }
      out += text;
    }
  }
  return true;
}

}  // namespace broker::detail

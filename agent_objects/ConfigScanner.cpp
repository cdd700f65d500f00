#include "ConfigScanner.h"

#include <cstring>

const char ConfigScanner::kValueChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_~!@#$%^&*()[]{}?,`'/|-.0123456789:";

namespace {

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

ConfigScanner::ConfigScanner(const char *p)
    : path(p ? p : ""), lineLen(0), lineNo(0), error(false), inComment(false), crTold(false),
      lineEnd(line),
      keyEnd(line), valEnd(line), rest(line), key(nullptr), val(nullptr) {
  line[0] = '\0';
}

bool ConfigScanner::isValueChar(unsigned char c) {
  return c != '\0' && std::strchr(kValueChars, c) != nullptr;
}

bool ConfigScanner::readLine(FILE *fp) {
  // One read takes at most kLineBuffer - 2 bytes, as fgets with one byte kept
  // spare would; a longer line goes on as the next read.
  size_t n = 0;
  int c = EOF;
  while (n < kLineBuffer - 2 && (c = std::getc(fp)) != EOF) {
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) {
    error = std::ferror(fp) != 0;
    return false;
  }
  line[n] = '\0';
  lineLen = n;
  ++lineNo;
  return true;
}

void ConfigScanner::setLine(const char *data, size_t len) {
  if (len > kLineBuffer - 2) len = kLineBuffer - 2;
  std::memcpy(line, data, len);
  line[len] = '\0';
  lineLen = len;
  ++lineNo;
}

void ConfigScanner::located(std::string &out, const char *what, const char *b,
                            const char *e) const {
  out = what;
  out.append(b, static_cast<size_t>(e - b));
  out += "' at line number ";
  out += std::to_string(lineNo);
  out += " of the ";
  out += path;
  out += " file";
}

ConfigScanner::Result ConfigScanner::scan() {
  key = val = nullptr;
  text.clear();
  // A comment line longer than one read goes on in the next reads: all of
  // it is comment, or its rest would be applied as configuration.
  const bool whole = lineLen > 0 && line[lineLen - 1] == '\n';
  if (inComment) {
    inComment = !whole;
    return Skip;
  }
  // Comment and empty lines. A NUL byte ends the line for every later step.
  if (lineLen == 0) return Skip;
  unsigned char first = static_cast<unsigned char>(line[0]);
  if (first == '*' || first == '#') {
    inComment = !whole;
    return Skip;
  }
  if (first == '\n' || first == '\0') return Skip;
  size_t len = std::strlen(line);
  // Drop the newline. A read without one (last line of a file that lacks
  // its final newline, or a cut long line) keeps its last character.
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  // The last '#' starts a comment.
  char *hash = std::strrchr(line, '#');
  if (hash) {
    *hash = '\0';
    len = static_cast<size_t>(hash - line);
  }
  lineEnd = line + len;
  // The keyword starts at the first letter.
  char *k = line;
  while (k < lineEnd && !isLetter(static_cast<unsigned char>(*k))) ++k;
  if (k == lineEnd) {
    for (char *p = line; p < lineEnd; ++p)
      if (isBlank(static_cast<unsigned char>(*p))) return Skip;
    located(text, "Warning, unknown keyword '", line, lineEnd);
    return Warning;
  }
  // The keyword ends at the next blank or tab.
  char *ke = k;
  while (ke < lineEnd && !isBlank(static_cast<unsigned char>(*ke))) ++ke;
  if (ke == lineEnd) {
    located(text, "Error, no whitespace between keyword and value\n '", line, lineEnd);
    return Fatal;
  }
  keyEnd = ke;
  // The value starts at the first value character after the keyword.
  char *v = ke + 1;
  while (v < lineEnd && !isValueChar(static_cast<unsigned char>(*v))) ++v;
  if (v == lineEnd) {
    located(text, "Warning, unknown value char '", line, ke);
    return Warning;
  }
  // The value ends at the next blank or tab, or at the end of the line.
  char *ve = v;
  while (ve < lineEnd && !isBlank(static_cast<unsigned char>(*ve))) ++ve;
  valEnd = ve;
  rest = ve < lineEnd ? ve + 1 : lineEnd;
  // A file saved with CRLF line ends leaves the carriage return in every
  // value, and a name that keeps it is found in no table. The value stays as
  // read; the operator is told once per file where the first one is.
  if (!crTold && std::memchr(v, '\r', static_cast<size_t>(ve - v))) {
    crTold = true;
    located(text, "Warning, carriage return in the value of '", k, ke);
    text += ": values keep it; save the file with LF line ends";
  }
  // Both ends overwrite a blank, a tab or the line's own NUL.
  *ke = '\0';
  *ve = '\0';
  key = k;
  val = v;
  return Entry;
}

ConfigScanner::Result ConfigScanner::scanQuotedMessage() {
  env.clear();
  msg.clear();
  text.clear();
  if (!key) return Skip;
  // The environment is found as a value is.
  char *e = rest;
  while (e < lineEnd && !isValueChar(static_cast<unsigned char>(*e))) ++e;
  if (e == lineEnd) {
    located(text, "Warning, unknown value char '", line, keyEnd);
    return Warning;
  }
  char *ee = e;
  while (ee < lineEnd && !isBlank(static_cast<unsigned char>(*ee))) ++ee;
  env.assign(e, static_cast<size_t>(ee - e));
  char *open = static_cast<char *>(std::memchr(ee, '\'', static_cast<size_t>(lineEnd - ee)));
  if (!open) {
    located(text, "Warning, unknown char encountered '", ee, lineEnd);
    text += "\nMissing opening quote, Expecting single quoted message";
    return Warning;
  }
  char *close = static_cast<char *>(
      std::memchr(open + 1, '\'', static_cast<size_t>(lineEnd - open - 1)));
  if (!close) {
    located(text, "Warning, unknown char encountered '", line, keyEnd);
    text += "\nMissing closing quote, Expecting single quoted message";
    return Warning;
  }
  msg.assign(open + 1, static_cast<size_t>(close - open - 1));
  return Entry;
}

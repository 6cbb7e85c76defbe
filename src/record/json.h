// JSON text for the record: strings from the program's UTF-16 text, and a
// reader for the record's own lines.
#pragma once

#include "platform/platform.h"

#include <map>
#include <string>

// A UTF-16 text as a quoted JSON string in UTF-8. Characters are written as
// themselves; quotes, backslashes and control characters are escaped, and a
// lone surrogate (a name that is not valid text) as \uXXXX, so that reading
// the string back gives every unit again.
std::string JsonString(const WString &text);
// Narrow text from libyara (rule names) as a quoted JSON string: ASCII as
// itself, every other byte as \u00XX.
std::string JsonNarrowString(const std::string &text);

// One value of a record line. Arrays and objects are only stepped over.
struct JsonValue {
  enum Kind { Null, Bool, Number, String, Other } kind = Null;
  bool boolean = false;
  long long number = 0;
  WString text;
};
typedef std::map<std::string, JsonValue> JsonObject;

// Reads one line holding one JSON object. False when it is not one.
bool ParseJsonObject(const std::string &line, JsonObject *object);

// Fuzz target: the record's JSON. Every line the writer makes is one line
// that the reader decodes back to the same name, unit for unit, and the
// same rule name, byte for byte; the reader takes any line without harm.
#include "fuzz_util.h"
#include "record/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  JsonObject any;
  ParseJsonObject(bytes, &any);

  WString name;
  for (size_t i = 0; i + 1 < size; i += 2)
    name.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
  std::string line = "{\"name\":" + JsonString(name) +
                     ",\"rule\":" + JsonNarrowString(bytes) + ",\"n\":7}";
  FUZZ_CHECK(line.find('\n') == std::string::npos &&
                 line.find('\r') == std::string::npos,
             "a line break in a record line");
  JsonObject object;
  FUZZ_CHECK(ParseJsonObject(line, &object), "%s", line.c_str());
  FUZZ_CHECK(object["name"].kind == JsonValue::String &&
                 object["name"].text == name,
             "name %s came back as %s", Shown(name).c_str(),
             Shown(object["name"].text).c_str());
  WString rule;
  for (unsigned char c : bytes)
    rule.push_back(c);
  FUZZ_CHECK(object["rule"].kind == JsonValue::String &&
                 object["rule"].text == rule,
             "rule name came back as %s", Shown(object["rule"].text).c_str());
  FUZZ_CHECK(object["n"].kind == JsonValue::Number && object["n"].number == 7,
             "the number after them");
  return 0;
}

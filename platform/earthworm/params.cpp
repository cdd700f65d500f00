// Name tables read from the parameter directory in EW_PARAMS.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ew_params.h"

namespace {

// One name and its number from a table line.
struct Entry {
  std::string name;
  long value;
};

// kKinds is the count of the other values and sizes the array of tables.
enum Kind { kRing, kModule, kInst, kType, kKinds };

// Filled lazily by the first lookup. ew_params_reload resets it, so the next lookup reads the
// files again.
struct Tables {
  bool loaded = false;
  std::vector<Entry> table[kKinds];
};

std::mutex tablesLock;
Tables tables;

// Read in this order, and addEntry lets a later value win, so earthworm.d overrides
// earthworm_global.d for a name both files define.
const char* const kFiles[] = {"earthworm_global.d", "earthworm.d"};

// A linear search by name; new names go to the end. When two names share a value, reverse returns
// the one seen first.
void addEntry(Kind kind, const std::string& name, long value) {
  for (Entry& e : tables.table[kind]) {
    if (e.name == name) {  // a later file overrides an earlier one
      e.value = value;
      return;
    }
  }
  tables.table[kind].push_back({name, value});
}

// The whole text must be a base-10 number within [min, max], so "12x", "" and out-of-range values
// fail. errno is cleared first because strtol only sets it on overflow.
bool parseNumber(const char* text, long min, long max, long* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

void readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    std::fprintf(stderr, "ew params: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  // fgets splits a line longer than 1023 characters into pieces, and each piece is parsed as its
  // own line.
  char line[1024];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f)) {
    ++lineno;
    // A '#' anywhere ends the line, even in the middle of a word.
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* save = nullptr;
    char* word = strtok_r(line, " \t\r\n", &save);
    if (!word) continue;
    char* name = strtok_r(nullptr, " \t\r\n", &save);
    char* number = strtok_r(nullptr, " \t\r\n", &save);
    Kind kind;
    // The ids are bytes, so the default range is 0..255; ring keys may be 1..0x7fffffff.
    long max = 255;
    if (std::strcmp(word, "Ring") == 0) {
      kind = kRing;
      max = 0x7fffffffL;
    } else if (std::strcmp(word, "Module") == 0) {
      kind = kModule;
    } else if (std::strcmp(word, "Installation") == 0) {
      kind = kInst;
    } else if (std::strcmp(word, "Message") == 0) {
      kind = kType;
    } else {
      continue;  // other settings of the parameter files are not ours
    }
    long value;
    // A missing name or number, or a number out of range, is reported with its line and skipped.
    // Words after the number are ignored.
    if (!name || !number || !parseNumber(number, kind == kRing ? 1 : 0, max, &value)) {
      std::fprintf(stderr, "ew params: %s:%d: bad %s line\n", path.c_str(), lineno, word);
      continue;
    }
    addEntry(kind, name, value);
  }
  std::fclose(f);
}

void loadLocked() {
  if (tables.loaded) return;
  // Marked loaded before reading, so a missing EW_PARAMS or unreadable file is not tried again
  // until ew_params_reload.
  tables.loaded = true;
  const char* dir = std::getenv("EW_PARAMS");
  if (!dir || !*dir) {
    std::fprintf(stderr, "ew params: EW_PARAMS is not set; no Earthworm names are known\n");
    return;
  }
  // A missing file is reported, and the other file is still read.
  for (const char* file : kFiles) readFile(std::string(dir) + "/" + file);
}

bool lookup(Kind kind, const char* name, long* value) {
  if (!name) return false;
  std::lock_guard<std::mutex> guard(tablesLock);
  loadLocked();
  for (const Entry& e : tables.table[kind]) {
    if (e.name == name) {
      *value = e.value;
      return true;
    }
  }
  return false;
}

const char* reverse(Kind kind, long value) {
  std::lock_guard<std::mutex> guard(tablesLock);
  loadLocked();
  for (const Entry& e : tables.table[kind]) {
    // The returned pointer is into the table's string, and ew_params_reload frees it.
    if (e.value == value) return e.name.c_str();
  }
  return nullptr;
}

int lookupByte(Kind kind, const char* name, unsigned char* out) {
  long v;
  if (!lookup(kind, name, &v)) return -1;
  *out = static_cast<unsigned char>(v);
  return 0;
}

}  // namespace

extern "C" {

int GetType(const char* name, unsigned char* type) { return lookupByte(kType, name, type); }
int GetModId(const char* name, unsigned char* mod) { return lookupByte(kModule, name, mod); }
int GetInst(const char* name, unsigned char* inst) { return lookupByte(kInst, name, inst); }

int GetLocalInst(unsigned char* inst) {
  const char* name = std::getenv("EW_INSTALLATION");
  if (!name || !*name) {
    std::fprintf(stderr, "ew params: EW_INSTALLATION is not set\n");
    return -1;
  }
  if (GetInst(name, inst) != 0) {
    std::fprintf(stderr, "ew params: EW_INSTALLATION %s is not a known installation\n", name);
    return -1;
  }
  return 0;
}

long GetKey(const char* ring) {
  long v;
  // -1 can never be a real key, because ring keys are parsed as at least 1.
  return lookup(kRing, ring, &v) ? v : -1;
}

long GetKeyWithDefault(const char* ring, long def) {
  long v;
  return lookup(kRing, ring, &v) ? v : def;
}

const char* GetTypeName(unsigned char type) { return reverse(kType, type); }
const char* GetModIdName(unsigned char mod) { return reverse(kModule, mod); }
const char* GetInstName(unsigned char inst) { return reverse(kInst, inst); }

void ew_params_reload(void) {
  std::lock_guard<std::mutex> guard(tablesLock);
  // Lookups made after this point load both files again.
  tables = Tables();
}

}  // extern "C"

/*
 * Keeps a set of typed parameters as text values under C-string keys and renders the set as one
 * delimited message. Each typed setter turns its number or flag into malloc'd text and stores it
 * through setParameter, which records first-insertion order in ParamOrder and, in a dynamic set
 * only, frees the value it replaces. Getters check the recorded type and parse the text back,
 * returning a default on any mismatch. build writes a header and then one key=value; item per
 * entry in insertion order, where the ordered flag changes how keys and the Unknown marker are
 * written. MessageText grows the text as it is built, and release hands back an exactly sized
 * malloc'd copy.
 */
#include "ParameterHash.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Indexed by the enum codes 0 to 4, so the order of these names must match TypeInt through
// TypeNotSet.
const char* const TypeNames[] = {"Integer", "Double", "Boolean", "String", "Type Not Set"};

const char* typeName(int code)
{
    // Any code outside 0..TypeNotSet falls back to "Type Not Set" instead of reading past the
    // table.
    return (code >= 0 && code <= ParameterHash::TypeNotSet) ? TypeNames[code]
                                                            : TypeNames[ParameterHash::TypeNotSet];
}

// Working text of a message: starts in a stack block of the usual message
// size and moves to the heap only when a message outgrows it, so nothing is
// ever cut.
class MessageText {
public:
    MessageText() : buf(local), len(0), cap(sizeof local) {}
    ~MessageText()
    {
        if (buf != local)
            std::free(buf);
    }
    MessageText(const MessageText&) = delete;
    MessageText& operator=(const MessageText&) = delete;

    void append(const char* s, std::size_t n)
    {
        // Written as n > cap - len rather than len + n > cap so a huge n cannot wrap the sum; cap
        // is never below len.
        if (n > cap - len)
            grow(n);
        std::memcpy(buf + len, s, n);
        len += n;
    }
    void append(const char* s) { append(s, std::strlen(s)); }
    void append(char c)
    {
        if (len == cap)
            grow(1);
        buf[len++] = c;
    }
    // Room for the text and both quote marks is reserved in one step; the text is copied between
    // the quotes exactly as given.
    void appendQuoted(const char* s)
    {
        std::size_t n = std::strlen(s);
        if (n + 2 > cap - len)
            grow(n + 2);
        buf[len] = '"';
        std::memcpy(buf + len + 1, s, n);
        buf[len + 1 + n] = '"';
        len += n + 2;
    }
    // Digits are filled from the end of the block backwards, and the do-while makes 0 come out as
    // "0". For 305 the loop writes 5, then 0, then 3 and appends "305". Twenty-four bytes hold the
    // 20 digits of a 64-bit size_t.
    void appendDecimal(std::size_t v)
    {
        char digits[24];
        char* p = digits + sizeof digits;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        append(p, static_cast<std::size_t>(digits + sizeof digits - p));
    }
    // The one copy into the caller's text, of exactly the built length.
    char* release() const
    {
        // Failing to allocate ends the process rather than returning NULL, so callers of build
        // never have to check the result for NULL.
        char* out = static_cast<char*>(std::malloc(len + 1));
        if (out == nullptr) {
            std::fputs("ParameterHash: out of memory building a message\n", stderr);
            std::exit(1);
        }
        std::memcpy(out, buf, len);
        out[len] = '\0';
        return out;
    }

private:
    void grow(std::size_t need)
    {
        // Doubles until the free space covers need: with cap 8192, len 8000 and need 500, one
        // doubling to 16384 is enough.
        std::size_t ncap = cap * 2;
        while (ncap - len < need)
            ncap *= 2;
        char* nbuf = static_cast<char*>(std::malloc(ncap));
        if (nbuf == nullptr) {
            std::fputs("ParameterHash: out of memory building a message\n", stderr);
            std::exit(1);
        }
        // Only the len bytes built so far are copied; the text carries no terminator until release
        // adds one.
        std::memcpy(nbuf, buf, len);
        if (buf != local)
            std::free(buf);
        buf = nbuf;
        cap = ncap;
    }

    // Messages up to 8192 bytes never touch the heap.
    char local[8192];
    char* buf;
    std::size_t len;
    std::size_t cap;
};

// One extra byte is reserved for the terminator, which the caller writes.
char* newText(std::size_t len)
{
    char* out = static_cast<char*>(std::malloc(len + 1));
    if (out == nullptr) {
        std::fputs("ParameterHash: out of memory storing a value\n", stderr);
        std::exit(1);
    }
    return out;
}

char* copyText(const char* text, std::size_t len)
{
    char* out = newText(len);
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

} // namespace

// Each set owns its own "Unknown" copy, and the marker is recognised by this address, so a
// caller's own "Unknown" text is an ordinary value.
ParameterHash::ParameterHash(const char* t)
    : unknown_value(copyText("Unknown", 7)), Type(t), OrderPushString(false), isDynamic(false)
{
}

ParameterHash::~ParameterHash()
{
    // Values are freed only in a dynamic set, always skipping the marker; keys are never freed,
    // since the set only points to its callers' texts.
    if (isDynamic) {
        for (auto& entry : Params)
            if (entry.second != unknown_value)
                std::free(const_cast<char*>(entry.second));
    }
    std::free(unknown_value);
}

void ParameterHash::setParameterType(const char* key, int type)
{
    // For a new key the caller's pointer itself becomes the table key, so that text must outlive
    // the set; for an existing key only the type changes.
    ParamType[key] = type;
}

void ParameterHash::setParameterTypeInt(const char* key) { setParameterType(key, TypeInt); }
void ParameterHash::setParameterTypeDouble(const char* key) { setParameterType(key, TypeDouble); }
void ParameterHash::setParameterTypeBoolean(const char* key) { setParameterType(key, TypeBoolean); }
void ParameterHash::setParameterTypeString(const char* key) { setParameterType(key, TypeString); }

int ParameterHash::getParameterType(const char* key) const
{
    auto it = ParamType.find(key);
    return it == ParamType.end() ? TypeNotSet : it->second;
}

const char* ParameterHash::getParameterTypeString(const char* key) const
{
    return typeName(getParameterType(key));
}

void ParameterHash::setParameter(const char* key, const char* value)
{
    // Look up before inserting: the passes mostly replace values, and an
    // emplace would build and drop a node each time.
    auto it = Params.find(key);
    if (it == Params.end()) {
        // Entries of an unordered_map keep their address through rehashing, so ParamOrder can
        // point straight at them. The caller's key pointer is what gets stored here.
        ParamOrder.push_back(&*Params.emplace(key, value).first);
        return;
    }
    const char* old = it->second;
    // The old != value test keeps a value that is stored again under its own key from being freed
    // and then kept.
    if (isDynamic && old != unknown_value && old != value)
        std::free(const_cast<char*>(old));
    it->second = value;
}

void ParameterHash::setParameter(const char* key, int value) { setParameterInt(key, value); }
void ParameterHash::setParameter(const char* key, double value) { setParameterDouble(key, value); }

void ParameterHash::storeOwnedCopy(const char* key, const char* text, std::size_t len)
{
    setParameter(key, copyText(text, len));
}

// The first typed store of a key records its type; each later store must match it or nothing is
// stored. For example, setParameterInt on a key typed Double prints the error and leaves the old
// value.
bool ParameterHash::typedStoreAllowed(const char* key, int own, const char* setter, const char* typeWord)
{
    int t = getParameterType(key);
    if (t == TypeNotSet) {
        // A caller may free a text that only replaces a present value, so the
        // type goes under the entry's own key.
        auto entry = Params.find(key);
        setParameterType(entry == Params.end() ? key : entry->first, own);
        return true;
    }
    if (t == own)
        return true;
    std::fprintf(stderr, "ParameterHash::%s(): PROGRAMMER ERROR, type for key %sis not set to an %s!\n", setter,
                 key, typeWord);
    return false;
}

void ParameterHash::setParameterInt(const char* key, int value)
{
    if (!typedStoreAllowed(key, TypeInt, "setParameterInt", "Int"))
        return;
    // Sixteen bytes hold the longest int, "-2147483648", which is 11 characters plus the
    // terminator.
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", value);
    storeOwnedCopy(key, text, static_cast<std::size_t>(n));
}

void ParameterHash::setParameterDouble(const char* key, double value)
{
    if (!typedStoreAllowed(key, TypeDouble, "setParameterDouble", "Double"))
        return;
    // "%f" of a large magnitude runs to hundreds of digits: size it exactly.
    char text[64];
    int n = std::snprintf(text, sizeof text, "%f", value);
    // A result shorter than the block is copied as usual. For 1e100, "%f" gives 101 integer digits
    // plus ".000000", 108 characters, so the heap path below is taken.
    if (n < static_cast<int>(sizeof text)) {
        storeOwnedCopy(key, text, static_cast<std::size_t>(n));
        return;
    }
    char* big = newText(static_cast<std::size_t>(n));
    std::snprintf(big, static_cast<std::size_t>(n) + 1, "%f", value);
    // big is already a malloc'd text of exactly the right size, so it is stored as it is, with no
    // second copy.
    setParameter(key, big);
}

void ParameterHash::setParameterBoolean(const char* key, bool value)
{
    if (!typedStoreAllowed(key, TypeBoolean, "setParameterBoolean", "Boolean"))
        return;
    if (value)
        storeOwnedCopy(key, "true", 4);
    else
        storeOwnedCopy(key, "false", 5);
}

const char* ParameterHash::getParameterValue(const char* key) const
{
    auto it = Params.find(key);
    return it == Params.end() ? nullptr : it->second;
}

// An untyped key fails as well, so reading a key that was never typed prints both lines and
// returns the getter's default.
bool ParameterHash::typedReadAllowed(const char* key, int own, const char* getter, const char* typeWord) const
{
    int t = getParameterType(key);
    if (t == own)
        return true;
    std::fprintf(stderr,
                 "ParameterHash::%s(): PROGRAMMER ERROR, type for key %sis not set to an %s!\n"
                 "ParameterHash::%s(): type was set to an %s\n",
                 getter, key, typeWord, getter, typeName(t));
    return false;
}

int ParameterHash::getParameterInt(const char* key) const
{
    if (!typedReadAllowed(key, TypeInt, "getParameterInt", "Int"))
        return 0;
    const char* v = getParameterValue(key);
    if (v == nullptr)
        return 0;
    // The marker "Unknown" holds no digits, so it parses as 0. Values beyond the int range come
    // back clamped: "3000000000" gives INT_MAX when long is 64 bits wide.
    long n = std::strtol(v, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

double ParameterHash::getParameterDouble(const char* key) const
{
    if (!typedReadAllowed(key, TypeDouble, "getParameterDouble", "Double"))
        return 0.0;
    const char* v = getParameterValue(key);
    // A missing key and the marker text both read as 0.0.
    return v == nullptr ? 0.0 : std::strtod(v, nullptr);
}

bool ParameterHash::getParameterBoolean(const char* key) const
{
    if (!typedReadAllowed(key, TypeBoolean, "getParameterBoolean", "Boolean"))
        return false;
    const char* v = getParameterValue(key);
    if (v == nullptr || v == unknown_value)
        return false;
    // Any case of "true" counts as true; every other text, the marker included, is false.
    return strcasecmp(v, "true") == 0;
}

bool ParameterHash::parameterExists(const char* key) const
{
    return Params.find(key) != Params.end();
}

bool ParameterHash::isParameterUnknown(const char* key) const
{
    const char* v = getParameterValue(key);
    // A key that was never set and a key still holding the marker both count as unknown.
    return v == nullptr || v == unknown_value;
}

void ParameterHash::setOrder(bool ordered) { OrderPushString = ordered; }
void ParameterHash::setIsDynamic(bool dynamic) { isDynamic = dynamic; }

// The type a key renders with; a key without a recorded type renders as an
// Integer and keeps that type from then on.
int ParameterHash::renderType(const char* key)
{
    auto it = ParamType.find(key);
    if (it != ParamType.end())
        return it->second;
    // The key stored here is the Params entry's own key pointer, so it lives as long as the entry
    // does.
    ParamType.emplace(key, TypeInt);
    return TypeInt;
}

// The station form starts Type:AgentID:NET-STA:count:, so with Type "SOH", agent "a1", net "XX",
// station "ABC" and two parameters it reads "SOH:a1:XX-ABC:2:". The identity form is
// Type:"AgentID": with no station and no count. The count is Params.size(), which equals the
// number of ParamOrder entries because each new key is pushed exactly once.
char* ParameterHash::build(const char* NetCode, const char* Station, const char* AgentID, bool identity)
{
    if (AgentID == nullptr)
        AgentID = "";
    MessageText msg;
    msg.append(Type);
    msg.append(':');
    if (identity) {
        msg.appendQuoted(AgentID);
        msg.append(':');
    } else {
        msg.append(AgentID);
        msg.append(':');
        if (NetCode != nullptr) {
            msg.append(NetCode);
            msg.append('-');
        }
        msg.append(Station);
        msg.append(':');
        msg.appendDecimal(Params.size());
        msg.append(':');
    }

    for (const ValueTable::value_type* entry : ParamOrder) {
        const char* key = entry->first;
        const char* value = entry->second;
        // A NULL value ends the process rather than producing a message with a hole in it.
        if (value == nullptr) {
            std::printf("Programming error, NULL value set for key %s\n", key);
            std::fflush(stdout);
            std::exit(1);
        }
        int type = renderType(key);
        // Keys are quoted only in an ordered set, and then always in the identity form, or in the
        // station form when the key holds a blank or tab.
        if (OrderPushString && (identity || std::strpbrk(key, " \t") != nullptr))
            msg.appendQuoted(key);
        else
            msg.append(key);
        msg.append('=');
        // Boolean and String values are written in quotes; Int and Double values are written bare.
        bool quoted = type == TypeBoolean || type == TypeString;
        // Only an ordered set writes the marker specially: as "Unknown" in quotes for a String and
        // as ? for every other type. An unordered set writes the marker text like any other value.
        if (OrderPushString && value == unknown_value) {
            if (type == TypeString)
                msg.append("\"Unknown\"", 9);
            else
                msg.append('?');
        } else if (quoted) {
            msg.appendQuoted(value);
        } else {
            msg.append(value);
        }
        msg.append(';');
    }
    return msg.release();
}

char* ParameterHash::buildPushString(const char* Station, const char* AgentID)
{
    // A NULL Station chooses the identity form, with no network code in either case.
    return build(nullptr, Station, AgentID, Station == nullptr);
}

char* ParameterHash::buildPushString(const char* NetCode, const char* Station, const char* AgentID)
{
    if (NetCode == nullptr || Station == nullptr)
        return nullptr;
    return build(NetCode, Station, AgentID, false);
}

char* ParameterHash::buildPushString(const char* AgentID)
{
    // The flag is never reset here, so every later build of this set, in either form, is ordered
    // too.
    OrderPushString = true;
    return build(nullptr, nullptr, AgentID, true);
}

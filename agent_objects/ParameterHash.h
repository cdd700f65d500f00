#ifndef QF_PARAMETERHASH_H
#define QF_PARAMETERHASH_H

#include <unordered_map>
#include <vector>

#include "eqstr.h"

// A named set of typed parameters that renders itself as one message string.
//
// Memory convention of the whole library: every text a builder returns, and
// every value text a dynamic set owns, is allocated with malloc (strdup is
// fine) and released with free.
//
// Keys are kept by pointer and compared by content; a key text, once
// inserted, must outlive the set. Values are kept by pointer; a dynamic set
// owns them and frees a replaced value (never the marker), any other set
// only borrows them.
class ParameterHash {
public:
    enum { TypeInt = 0, TypeDouble = 1, TypeBoolean = 2, TypeString = 3, TypeNotSet = 4 };

    explicit ParameterHash(const char* t);
    ~ParameterHash();
    ParameterHash(const ParameterHash&) = delete;
    ParameterHash& operator=(const ParameterHash&) = delete;

    void setParameterType(const char* key, int type);
    void setParameterTypeInt(const char* key);
    void setParameterTypeDouble(const char* key);
    void setParameterTypeBoolean(const char* key);
    void setParameterTypeString(const char* key);
    int getParameterType(const char* key) const;
    const char* getParameterTypeString(const char* key) const;

    void setParameter(const char* key, const char* value);
    void setParameter(const char* key, int value);
    void setParameter(const char* key, double value);
    void setParameterInt(const char* key, int value);
    void setParameterDouble(const char* key, double value);
    void setParameterBoolean(const char* key, bool value);

    const char* getParameterValue(const char* key) const;
    int getParameterInt(const char* key) const;
    double getParameterDouble(const char* key) const;
    bool getParameterBoolean(const char* key) const;
    bool parameterExists(const char* key) const;
    bool isParameterUnknown(const char* key) const;

    void setOrder(bool ordered);
    void setIsDynamic(bool dynamic);

    // The message string, malloc'd, exactly as long as its text; the caller
    // frees it. A NULL Station selects the identity form. A NULL AgentID
    // renders as an empty name. There is no length limit.
    char* buildPushString(const char* Station, const char* AgentID);
    // Station form for the key NetCode "-" Station; NULL when either is NULL.
    char* buildPushString(const char* NetCode, const char* Station, const char* AgentID);
    // Identity form; marks the set ordered for good.
    char* buildPushString(const char* AgentID);

    // The set's marker for a value not obtained yet, recognised by address.
    char* unknown_value;

private:
    using ValueTable = std::unordered_map<const char*, const char*, hashstr, eqstr>;
    using TypeTable = std::unordered_map<const char*, int, hashstr, eqstr>;

    void storeOwnedCopy(const char* key, const char* text, std::size_t len);
    bool typedStoreAllowed(const char* key, int own, const char* setter, const char* typeName);
    bool typedReadAllowed(const char* key, int own, const char* getter, const char* typeName) const;
    int renderType(const char* key);
    char* build(const char* NetCode, const char* Station, const char* AgentID, bool identity);

    const char* Type;
    ValueTable Params;
    TypeTable ParamType;
    // Keys in the order of their first value, held as their Params entries
    // (stable across rehashing) so a build never looks a value up again.
    std::vector<ValueTable::value_type*> ParamOrder;
    bool OrderPushString;
    bool isDynamic;
};

#endif

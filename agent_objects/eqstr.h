#ifndef QF_EQSTR_H
#define QF_EQSTR_H

#include <cstring>
#include <functional>
#include <string_view>

// Key functors for hash tables keyed by C strings: the table keeps the
// pointer, but two texts with the same characters are the same key.
struct eqstr {
    bool operator()(const char* a, const char* b) const
    {
        return a == b || std::strcmp(a, b) == 0;
    }
};

struct hashstr {
    std::size_t operator()(const char* s) const
    {
        return std::hash<std::string_view>()(std::string_view(s));
    }
};

#endif

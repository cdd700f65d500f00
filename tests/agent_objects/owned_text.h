#ifndef QF_TEST_OWNED_TEXT_H
#define QF_TEST_OWNED_TEXT_H

#include <cstdlib>
#include <string>

// Copies and frees a malloc'd text returned by the library; NULL shows as
// "<NULL>" so a missing message fails a comparison instead of crashing.
inline std::string take(char* text)
{
    if (text == nullptr)
        return "<NULL>";
    std::string s(text);
    std::free(text);
    return s;
}

#endif

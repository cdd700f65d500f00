/*
 * Checks the exact text OBPrintException writes: system exceptions show name, hex minor code with
 * its omniORB name when known, and completion status; user exceptions show name and repository id.
 */
#include "OBPrintException.h"

#include <COS/CosEventChannelAdmin.hh>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string printed(const CORBA::Exception& ex) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    OBPrintException(ex, out);
    // fclose flushes the stream and fills buf and len, so the string is built only afterwards; buf
    // then belongs to the caller.
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

TEST(OBPrintException, NamesMinorCodeAndCompletion) {
    struct Case {
        // Each temporary bound to this reference lives as long as the cases array.
        const CORBA::Exception& ex;
        const char* want;
    } cases[] = {
        {CORBA::TRANSIENT(omni::TRANSIENT_ConnectFailed, CORBA::COMPLETED_NO),
         "system exception TRANSIENT, minor code 0x41540002 (TRANSIENT_ConnectFailed), "
         "completed NO\n"},
        {CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE),
         "system exception COMM_FAILURE, minor code 0x0, completed MAYBE\n"},
        {CORBA::BAD_PARAM(7, CORBA::COMPLETED_YES),
         "system exception BAD_PARAM, minor code 0x7, completed YES\n"},
        {CosEventChannelAdmin::AlreadyConnected(),
         "user exception AlreadyConnected "
         "(IDL:omg.org/CosEventChannelAdmin/AlreadyConnected:1.0)\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.ex), c.want);
}

}  // namespace

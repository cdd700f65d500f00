/*
 * Formats a CORBA exception as one line. A successful downcast selects the system form with its
 * minor code and completion status; any other exception gets the user form with its name and
 * repository id.
 */
#include "OBPrintException.h"

namespace {

const char* completionText(CORBA::CompletionStatus c) {
    switch (c) {
    case CORBA::COMPLETED_YES: return "YES";
    case CORBA::COMPLETED_NO: return "NO";
    // Covers COMPLETED_MAYBE and any value outside the three.
    default: return "MAYBE";
    }
}

}  // namespace

void OBPrintException(const CORBA::Exception& ex, FILE* out) {
    if (const CORBA::SystemException* sys = CORBA::SystemException::_downcast(&ex)) {
        const char* minorName = sys->NP_minorString();
        std::fprintf(out, "system exception %s, minor code 0x%lx", sys->_name(),
                     static_cast<unsigned long>(sys->minor()));
        // The minor code's name is printed only when omniORB supplies one.
        if (minorName)
            std::fprintf(out, " (%s)", minorName);
        std::fprintf(out, ", completed %s\n", completionText(sys->completed()));
    } else {
        std::fprintf(out, "user exception %s (%s)\n", ex._name(), ex._rep_id());
    }
    // Flushed so the line shows at once on a buffered stream.
    std::fflush(out);
}

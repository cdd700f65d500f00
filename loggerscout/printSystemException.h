#ifndef QF_PRINTSYSTEMEXCEPTION_H
#define QF_PRINTSYSTEMEXCEPTION_H

#include <omniORB4/CORBA.h>

// The ORB's text for a caught exception, on the standard error stream.
void printSystemException(const CORBA::Exception& e);

#endif

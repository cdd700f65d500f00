/*
 * Prints a caught CORBA exception on stderr with the ORB's own formatter.
 */
#include "printSystemException.h"

#include <cstdio>

#include "OBPrintException.h"

void printSystemException(const CORBA::Exception& e) { OBPrintException(e, stderr); }

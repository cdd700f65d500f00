#ifndef QF_OBPRINTEXCEPTION_H
#define QF_OBPRINTEXCEPTION_H

#include <omniORB4/CORBA.h>

#include <cstdio>

// Writes one line describing a CORBA exception on out (stderr by default):
//   system exception TRANSIENT, minor code 0x535e0002 (TRANSIENT_ConnectFailed), completed NO
//   user exception AlreadyConnected (IDL:omg.org/CosEventChannelAdmin/AlreadyConnected:1.0)
void OBPrintException(const CORBA::Exception& ex, FILE* out = stderr);

#endif

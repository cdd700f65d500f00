#ifndef QF_OBORB_INIT_H
#define QF_OBORB_INIT_H

#include <omniORB4/CORBA.h>

class OBProperties;

// Initialises omniORB from the property set and the remaining arguments:
//   ooc.service.NAME=REF   -> InitRef "NAME=REF" (skipped when REF is empty,
//                             so NAME stays unknown to the ORB)
//   ooc.boa.numeric=true   -> endPointPublish all(addr)  (numeric IP)
//   ooc.boa.numeric=false  -> endPointPublish fqdn       (host name)
// omniORB's own -ORB options in argv are taken out by the ORB and override
// the properties. Another value of ooc.boa.numeric writes a line on stderr
// and raises CORBA::INITIALIZE; the ORB's own failures pass through.
// The ORB serves each incoming connection on a thread of its own, the
// requests of one connection one after the other, and may be called from
// several threads at once.
CORBA::ORB_ptr OBORB_init(int& argc, char** argv, const OBProperties& props);

#endif

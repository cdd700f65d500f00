#ifndef QF_TEST_HOST_NAME_STUB_H
#define QF_TEST_HOST_NAME_STUB_H

// The test binary's own gethostname, so the identity's host entry can be
// driven: what the next calls answer.
enum class HostNameAnswer { Named, Fails, Empty, FillsWholeBuffer };
void setHostNameAnswer(HostNameAnswer answer);

#endif

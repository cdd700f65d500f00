// Byte order of the trace-data headers.
#include <cstring>

#include "ew_trace.h"

namespace {

static_assert(sizeof(TRACE_HEADER) == 64, "TRACE_HEADER is 64 bytes");
static_assert(sizeof(TRACE2_HEADER) == 64, "TRACE2_HEADER is 64 bytes");

// Detects the host byte order once, by looking at which byte of the value 1 is nonzero.
const bool kHostLittle = [] {
  const unsigned one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}();

void reverse(void* field, size_t n) {
  unsigned char* b = static_cast<unsigned char*>(field);
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned char c = b[i];
    b[i] = b[n - 1 - i];
    b[n - 1 - i] = c;
  }
}

// 1 little-endian, 0 big-endian, -1 unknown.
int orderOf(const char* datatype) {
  // Only "i2", "i4", "s2" and "s4" are accepted, and the check reads 3 bytes of datatype.
  if ((datatype[0] != 'i' && datatype[0] != 's') || (datatype[1] != '2' && datatype[1] != '4') ||
      datatype[2] != '\0')
    return -1;
  return datatype[0] == 'i' ? 1 : 0;
}

template <typename H>
int makeLocal(H* h) {
  if (!h) return -1;
  int order = orderOf(h->datatype);
  if (order < 0) return -1;
  // The swap happens only when the header's order differs from the host's. datatype is left
  // unchanged, so a second call swaps the fields back.
  if ((order == 1) != kHostLittle) {
    // Only these five fields are reordered.
    reverse(&h->pinno, 4);
    reverse(&h->nsamp, 4);
    reverse(&h->starttime, 8);
    reverse(&h->endtime, 8);
    reverse(&h->samprate, 8);
  }
  return 0;
}

}  // namespace

extern "C" {
int WaveMsgMakeLocal(TRACE_HEADER* h) { return makeLocal(h); }
int WaveMsg2MakeLocal(TRACE2_HEADER* h) { return makeLocal(h); }
}

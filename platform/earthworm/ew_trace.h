/* The 64-byte headers at the start of trace-data messages. */
#ifndef EW_TRACE_H
#define EW_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t pinno;
  int32_t nsamp;
  double starttime;
  double endtime;
  double samprate;
  char sta[7];
  char net[9];
  char chan[9];
  char datatype[3];
  char quality[2];
  char pad[2];
} TRACE_HEADER;

typedef struct {
  int32_t pinno;
  int32_t nsamp;
  double starttime;
  double endtime;
  double samprate;
  char sta[7];
  char net[9];
  char chan[4];
  char loc[3];
  char version[2];
  char datatype[3];
  char quality[2];
  char pad[2];
} TRACE2_HEADER;

/* Brings pinno, nsamp, starttime, endtime and samprate of the header to
 * host byte order as `datatype` tells ("i2"/"i4" little-endian, "s2"/"s4"
 * big-endian). Touches the 64 header bytes only. Returns 0, or -1 for any
 * other datatype (header left unchanged). */
int WaveMsgMakeLocal(TRACE_HEADER* h);
int WaveMsg2MakeLocal(TRACE2_HEADER* h);

#ifdef __cplusplus
}
#endif
#endif

#ifndef EW_TIME_H
#define EW_TIME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps `ms` milliseconds in full; signals do not shorten it. */
void sleep_ew(unsigned ms);

/* Test hook: when set, sleep_ew calls it instead of sleeping. */
void sleep_ew_set_hook(void (*hook)(unsigned ms));

/* "YYYY/MM/DD hh:mm:ss.hh" (UTC, nearest hundredth) into buf; writes nothing
 * when len < 23. Returns buf, or NULL when nothing was written. */
char* datestr23(double t, char* buf, int len);

#ifdef __cplusplus
}
#endif
#endif

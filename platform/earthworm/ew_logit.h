/* The module log, as Earthworm's logit names and writes it: one file per
 * name stem and UTC day in $EW_LOG. */
#ifndef EW_LOGIT_H
#define EW_LOGIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* `name` is conventionally the configuration file; its stem (no folders,
 * nothing from the first dot) names $EW_LOG/<stem>_<YYYYMMDD>.log.
 * level 0: no file ("e" and "o" lines still echo); 1: file and echo;
 * 2: file only. Levels 1 and 2 need EW_LOG: without it the process ends
 * with status -1. `bufsize` bounds every line, prefixes included. */
void logit_init(const char* name, short mod, int bufsize, int level);

/* Flags: "t" prefixes the UTC time, "d" the pid; "e" echoes the text to
 * stderr, "o" to stdout (not at level 2). A line longer than the buffer is
 * cut and an error line follows it. */
void logit(const char* flags, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif
#endif

/* The module log: one file per name and UTC day in $EW_LOG (working
 * directory when unset). */
#ifndef EW_LOGIT_H
#define EW_LOGIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* level 0: no file ("e" lines still go to stderr); 1: file, "e" lines also
 * on stderr; 2: file only. `bufsize` bounds every line. The file is
 * <basename of name without extension>_<YYYYMMDD>.log. */
void logit_init(const char* name, short mod, int bufsize, int level);

/* Flags: "t" stamps the line with the UTC time, "e" echoes to stderr
 * (levels 0 and 1). A line longer than the buffer is cut. */
void logit(const char* flags, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif
#endif

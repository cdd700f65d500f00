/* Test hooks of the ring transport. */
#ifndef EW_RING_TESTING_H
#define EW_RING_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called inside tport_putmsg while the put holds the ring's semaphore,
 * after old messages are dropped and the header is written, before the
 * message is published. Lets a test kill a writer at the worst moment. */
void tport_set_put_hook(void (*hook)(void));

/* Forgets what the process keeps between calls (read trackers, put
 * sequence numbers, the flag region and whether it was looked for), as a
 * fresh process would start. Tests that make rings again under keys the
 * process has used call it. */
void tport_reset_process(void);

#ifdef __cplusplus
}
#endif
#endif

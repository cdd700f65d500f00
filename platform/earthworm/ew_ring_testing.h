/* Test hook of the ring transport: called inside tport_putmsg while the put
 * holds the ring's lock, after the sequence number is taken and old
 * messages are dropped, before the message is published. Lets a test kill
 * a writer at the worst moment. */
#ifndef EW_RING_TESTING_H
#define EW_RING_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

void tport_set_put_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif
#endif

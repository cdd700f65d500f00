# This installation's rings and modules.
# Lines: Ring NAME KEY | Module NAME ID ; '#' starts a comment.

Ring    WAVE_RING     1000
Ring    HYPO_RING     1015
Ring    K2_RING       1020
Ring    TEST_RING     1090
Ring    TEST_RING2    1091

Module  MOD_WILDCARD     0   # matches any module in a read request
Module  MOD_LOGGERSCOUT  60
Module  MOD_ACCELSCOUT   61
Module  MOD_VOIDSCOUT    62
Module  MOD_RINGSCOUT    63
Module  MOD_EWRING       70   # the ring tool
Module  MOD_K2EW         71   # K2 status packets in demos
Module  MOD_WAVESOURCE   72   # trace data in demos
Module  MOD_TEST         90

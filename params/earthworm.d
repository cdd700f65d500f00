# Tables for trying things out (README.md, "Running loggerscout by hand" and
# the agents' READMEs). The ring keys and FLAG_RING are their own, far from
# those of Earthworm's sample tables (WAVE_RING 1000, FLAG_RING 2000) and
# from 9999, the FLAG_RING key Earthworm falls back on when the tables list
# none, so that nothing done with them touches the rings of an installation
# on the same host.
# Lines: Ring NAME KEY | Module NAME ID ; '#' starts a comment.

Ring    WAVE_RING     1466001000
Ring    HYPO_RING     1466001015
Ring    K2_RING       1466001020
Ring    TEST_RING     1466001090
Ring    TEST_RING2    1466001091
Ring    FLAG_RING     1466001999   # the flag region of these rings alone

Module  MOD_WILDCARD     0   # matches any module in a read request
Module  MOD_LOGGERSCOUT  60
Module  MOD_ACCELSCOUT   61
Module  MOD_VOIDSCOUT    62
Module  MOD_RINGSCOUT    63
Module  MOD_EWRING       70   # the ring tool
Module  MOD_K2EW         71   # K2 status packets in demos
Module  MOD_WAVESOURCE   72   # trace data in demos
Module  MOD_TEST         90

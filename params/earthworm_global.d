# Names shared by every installation: message types and installations.
# Lines: Message NAME ID | Installation NAME ID ; '#' starts a comment.

Message  TYPE_WILDCARD        0   # matches any type in a read request
Message  TYPE_ERROR           2
Message  TYPE_HEARTBEAT       3
Message  TYPE_TRACEBUF        20
Message  TYPE_TRACEBUF2       19
Message  TYPE_K2INFO_PACKET   121

Installation  INST_WILDCARD   0   # matches any installation in a read request
Installation  INST_QUILLFEN   50
Installation  INST_TEST       51
Installation  INST_UNKNOWN    255

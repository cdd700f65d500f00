#ifndef QF_REFTEKPACKET_H
#define QF_REFTEKPACKET_H

// Header of a unit's reply to a state-of-health command. The object keeps no
// copy of the bytes: it points into the RTPD client's receive buffer and is
// valid until the client's next read.
//
// Every field lies in the first ReftekPacket::SPAN bytes, so a packet given to
// any reply class must have at least that many readable bytes; the client's
// buffer holds 1024, with every byte past the received packet set to NUL.
// Fields are never read in place: a field is copied up to its width or to the
// first NUL, and the copy is converted.
class ReftekPacket {
public:
    static constexpr unsigned SPAN = 88;
    // Bytes a reply must have for every field its class reads: the end of the
    // last one. A shorter reply would be read from the NULs behind it.
    static constexpr unsigned MIN_LENGTH = 32;

    ReftekPacket();
    explicit ReftekPacket(char* packet);

    // Points at packet and reads the header from it; NULL only sets the
    // pointer. unit is left unchanged when offset 2 holds no hexadecimal digit.
    void parse(char* packet);

    unsigned short getUnit();
    unsigned short getType();
    unsigned short getSubType();

    // The 18 characters of the reply time (fewer when a NUL comes first), as
    // a new malloc'd text the caller frees.
    char* getTimeString();

    // Decimal number of the 4 characters at c (0.0 when there is none).
    double _convert4(char* c);
    // Decimal integer of the 6 characters at c (0 when there is none).
    int _convert6(char* c);

protected:
    // Field readers over any width, with the same rules as the two above.
    double readDouble(int offset, int width);
    int readInt(int offset, int width);
    char readChar(int offset);
    // New malloc'd text of at most width characters (empty without a packet).
    char* readText(int offset, int width);

    unsigned short unit;
    unsigned short type;
    unsigned short subtype;
    char* packetData;
};

#endif

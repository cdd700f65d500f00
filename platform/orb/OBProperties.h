#ifndef QF_OBPROPERTIES_H
#define QF_OBPROPERTIES_H

#include <string>
#include <utility>
#include <vector>

// The ORB's property set: name=value pairs that OBORB_init turns into
// omniORB settings. Known names:
//   ooc.service.NAME  an initial reference NAME (its value an object reference text)
//   ooc.boa.numeric   "true": our objects publish a numeric IP address,
//                     "false": they publish the host name
// Other names are kept but have no effect.
class OBProperties {
public:
    using Entry = std::pair<std::string, std::string>;

    OBProperties() = default;

    // The process's property set, after readArgs(argc, argv) on it.
    static OBProperties* init(int& argc, char** argv);

    // Takes every "-ORBconfig FILE" pair out of argv, wherever it stands,
    // lowering argc by 2 each and keeping argv[argc] null, and reads each
    // FILE in turn; with none on the command line it reads the file named
    // by the environment variable ORBACUS_CONFIG, when that is set.
    // "-ORBconfig" without a file name, or a file that cannot be read,
    // writes a line on stderr and raises CORBA::INITIALIZE.
    void readArgs(int& argc, char** argv);

    // Reads "name=value" lines: blanks around name and value are dropped,
    // empty lines and lines starting with '#' are skipped, a line without
    // '=' is reported on stderr and skipped. An unreadable file writes a
    // line on stderr and raises CORBA::INITIALIZE.
    void readFile(const char* path);

    // Adds the entry or replaces its value; both texts are copied. A null
    // value is stored as the empty text.
    void setProperty(const char* key, const char* value);

    // The value of key, or null when there is none. Valid until the entry
    // is replaced.
    const char* getProperty(const char* key) const;

    // All entries in the order they were first set.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

#endif

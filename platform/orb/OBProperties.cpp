/*
 * Keeps name=value pairs in first-set order and fills them from configuration files. init hands
 * out one function-static set, so each call adds to the same entries. readArgs strips the
 * -ORBconfig pairs from argv and passes each file to readFile, which feeds every parsed line to
 * setProperty. Lookup is a linear scan.
 */
#include "OBProperties.h"

#include <omniORB4/CORBA.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

const char kConfigOption[] = "-ORBconfig";

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n";
    std::string::size_type b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    std::string::size_type e = s.find_last_not_of(blanks);
    // Example: "  a = b \r" gives b=2, e=6, so substr(2, 5) is "a = b".
    return s.substr(b, e - b + 1);
}

}  // namespace

OBProperties* OBProperties::init(int& argc, char** argv) {
    // Built on first use; later calls read further arguments into the same entries.
    static OBProperties process;
    process.readArgs(argc, argv);
    return &process;
}

void OBProperties::readArgs(int& argc, char** argv) {
    std::vector<std::string> files;
    // Write index for compacting argv in place. Example: {prog, -ORBconfig, f, -x} with argc 4
    // becomes {prog, -x} with argc 2 and argv[2] null.
    int out = 0;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], kConfigOption) == 0) {
            if (i + 1 >= argc || !argv[i + 1]) {
                std::fprintf(stderr, "%s needs a file name\n", kConfigOption);
                throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
            }
            files.emplace_back(argv[i + 1]);
            ++i;
            continue;
        }
        argv[out++] = argv[i];
    }
    // Only a shortened list needs a new end mark; it lies within the list.
    if (out < argc)
        argv[out] = nullptr;
    argc = out;

    // The environment variable is consulted only when the command line names no file.
    if (files.empty()) {
        const char* env = std::getenv("ORBACUS_CONFIG");
        if (env && *env)
            files.emplace_back(env);
    }
    // Files are read in command-line order, so a later file's value replaces an earlier one.
    for (const std::string& f : files)
        readFile(f.c_str());
}

void OBProperties::readFile(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read ORB configuration file %s: %s\n", path,
                     std::strerror(errno));
        throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
    }
    std::string line;
    // n counts every physical line, skipped ones too, so reported numbers match the file.
    for (unsigned long n = 1; std::getline(in, line); ++n) {
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        std::string::size_type eq = text.find('=');
        // A line starting with '=' also yields an empty key and is reported. "a=" stores an empty
        // value.
        std::string key = eq == std::string::npos ? std::string() : trimmed(text.substr(0, eq));
        if (key.empty()) {
            std::fprintf(stderr, "%s:%lu: not a name=value line, ignored\n", path, n);
            continue;
        }
        setProperty(key.c_str(), trimmed(text.substr(eq + 1)).c_str());
    }
}

void OBProperties::setProperty(const char* key, const char* value) {
    if (!key)
        return;
    const char* v = value ? value : "";
    for (Entry& e : entries_) {
        if (e.first == key) {
            e.second = v;
            return;
        }
    }
    entries_.emplace_back(key, v);
}

const char* OBProperties::getProperty(const char* key) const {
    if (!key)
        return nullptr;
    for (const Entry& e : entries_)
        if (e.first == key)
            return e.second.c_str();
    return nullptr;
}

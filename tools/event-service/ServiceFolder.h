// The folder of a private event service, held open from the moment it is
// reached: it is reached from "/" one step at a time, each step checked,
// and everything in it is done relative to its descriptor, so nobody can
// redirect what is written there by changing a path afterwards.
#ifndef QF_TOOLS_SERVICEFOLDER_H
#define QF_TOOLS_SERVICEFOLDER_H

#include <sys/types.h>

#include <string>
#include <vector>

class ServiceFolder {
public:
    // The file that marks a folder the tool made (and so may remove).
    static const char* const kMark;

    // path: absolute, without "." or ".." of its own.
    explicit ServiceFolder(std::string path);
    ~ServiceFolder();
    ServiceFolder(const ServiceFolder&) = delete;
    ServiceFolder& operator=(const ServiceFolder&) = delete;

    // Walks to the folder. Every folder passed through must be the
    // caller's or root's and writable by nobody else unless it is sticky;
    // a symbolic link is followed only when it is the caller's or root's.
    // The folder itself must be the caller's; one open to others is taken
    // only when it carries the caller's mark, and is then made private.
    // With make, missing folders are made (the last one with its mark, in
    // one step). False with error() set, or with error() empty when the
    // folder is missing and make is false.
    bool open(bool make);
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    bool marked() const;

    enum class Lock { kHeld, kGone, kFailed };
    // Takes the folder's own lock (event-service.lock), waiting up to
    // seconds for another run's. kGone when the folder or its lock file
    // was removed meanwhile: a lock on what is gone guards nothing.
    Lock lock(unsigned seconds);

    // Refuses names that are a symbolic link, another user's, or (but for
    // folders) a file with other hard links; a folder among them is
    // looked into one level deep. False with error() set.
    bool checkContents(const std::vector<std::string>& names);

    bool exists(const std::string& name) const;
    // True when name is a regular file of the caller's without other hard
    // links: a file only this tool run by the caller can have put there.
    bool holds(const std::string& name) const;
    // Reads a regular file of at most max bytes; false when there is none.
    bool read(const std::string& name, std::string& text, size_t max = 4096) const;
    // Replaces name by a file of the caller's, mode 0600, holding text.
    bool write(const std::string& name, const std::string& text);
    bool makeFolder(const std::string& name);
    // Removes a file, or a folder with what it holds.
    void remove(const std::string& name);
    // Takes group and other access away from name and what it holds.
    bool makePrivate(const std::string& name);
    // The same for the folder itself.
    bool makeSelfPrivate();
    // Closes the lock (in a child that must not hold it).
    void dropLock();
    // Removes the folder itself when it carries the mark and is empty
    // but for it, by the name it now has in the folder it was reached in.
    void removeWhenMarkedAndEmpty();
    // The process holding a POSIX lock on name: 0 when none, -1 with
    // error() set when it cannot be asked.
    pid_t lockHolder(const std::string& name);
    // The names of the regular files in folder name.
    std::vector<std::string> files(const std::string& name) const;

private:
    struct Held {
        int fd;
        std::string name;
    };
    bool fail(const std::string& text);
    bool checkAbove(const struct stat& st, const std::string& at);
    bool checkSelf();
    int makeMarked(int parent, const std::string& name);
    std::string walked(const std::string& name) const;
    int openIn(const std::string& name, int flags, mode_t mode = 0) const;
    void closeHeld();

    std::string path_;
    std::string error_;
    std::vector<Held> held_;  // "/" down to the folder's parent
    int fd_ = -1;             // the folder, O_PATH
    std::string name_;        // its name in held_.back(): a link's target's
    int lockFd_ = -1;
    uid_t me_;
};

#endif

/*
 * Opens a service's folder by walking its path one component at a time with O_PATH descriptors,
 * following symbolic links by hand and refusing folders above it that other users could change.
 * With make, it creates missing folders, and the last one gets a mark file. Once open succeeds,
 * every later call works relative to fd_ and never follows a link in the last component, so
 * renaming the path does not redirect them. lock takes an flock on a lock file inside and tells
 * whether the folder went away meanwhile. removeWhenMarkedAndEmpty uses the parent descriptors
 * kept in held_. Failures leave their message in error_ through fail.
 */
#include "ServiceFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>

// A regular file of the caller with this name inside the folder lets checkSelf narrow the folder's
// mode and removeWhenMarkedAndEmpty delete it.
const char* const ServiceFolder::kMark = ".made-by-event-service";

namespace {

// Counted over a whole walk, so a cycle of links ends in an error instead of looping.
const int kMaxLinks = 40;  // as the kernel's own limit

// Empty components are dropped, so leading, doubled and trailing slashes vanish: "/a//b/" gives
// "a", "b". Components "." and ".." are kept for open to handle.
std::deque<std::string> split(const std::string& path) {
    std::deque<std::string> parts;
    size_t at = 0;
    // Running while at equals the size takes a last component with no slash after it; find returns
    // npos there, which min caps at the size.
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Device and inode together identify a file whatever name reaches it.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Does nothing on purpose. Installed without SA_RESTART, its only effect is that SIGALRM makes the
// blocking flock in lock return with EINTR instead of ending the process.
void onAlarm(int) {}

}  // namespace

// me_ is the effective uid that each checked entry must belong to.
ServiceFolder::ServiceFolder(std::string path) : path_(std::move(path)), me_(geteuid()) {}

ServiceFolder::~ServiceFolder() {
    closeHeld();
    if (lockFd_ >= 0)
        close(lockFd_);
}

// lockFd_ is left open, so a held lock survives reopening the folder.
void ServiceFolder::closeHeld() {
    for (const Held& h : held_)
        close(h.fd);
    held_.clear();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool ServiceFolder::fail(const std::string& text) {
    error_ = text;
    return false;
}

// Builds the path reached so far for messages, skipping held_[0], the root with an empty name. For
// example, held "", "home", "me" and name "svc" give "/home/me/svc".
std::string ServiceFolder::walked(const std::string& name) const {
    std::string at;
    for (size_t i = 1; i < held_.size(); ++i)
        at += "/" + held_[i].name;
    return at + "/" + name;
}

// A folder above passes only if owned by root or the caller. If group or others may write to it
// (bits 022), it must also be sticky. So mode 1777 passes and 0777 fails.
bool ServiceFolder::checkAbove(const struct stat& st, const std::string& at) {
    if (st.st_uid != 0 && st.st_uid != me_)
        return fail(at + ", above " + path_ + ", belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); give a folder of your own");
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
        return fail(at + ", above " + path_ + ", is writable by other users and not sticky; give a folder of your own");
    return true;
}

// Returns an O_PATH descriptor of the new folder, or -1 with error_ set.
int ServiceFolder::makeMarked(int parent, const std::string& name) {
    // Made under a name of its own with the mark inside, then renamed into
    // place: a run killed at any moment leaves the folder absent or marked.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The pid and attempt number keep concurrent runs apart. A taken name just moves on to the
        // next number, up to 100.
        const std::string temp =
            ".event-service-new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (mkdirat(parent, temp.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            fail("cannot make " + path_ + ": " + std::strerror(errno));
            return -1;
        }
        const int made = openat(parent, temp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // O_EXCL makes sure this run created the mark rather than finding one.
        const int mark = made < 0 ? -1 : openat(made, kMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark < 0) {
            fail("cannot make " + path_ + ": " + std::strerror(errno));
            if (made >= 0) {
                unlinkat(made, kMark, 0);
                close(made);
            }
            unlinkat(parent, temp.c_str(), AT_REMOVEDIR);
            return -1;
        }
        close(mark);
        // RENAME_NOREPLACE fails with EEXIST rather than replace a folder that appeared under the
        // name. made stays valid after the rename because it refers to the folder itself.
        if (renameat2(parent, temp.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0)
            return made;
        // errno is saved before the cleanup calls overwrite it.
        const int error = errno;
        unlinkat(made, kMark, 0);
        close(made);
        unlinkat(parent, temp.c_str(), AT_REMOVEDIR);
        if (error != EEXIST) {
            fail("cannot make " + path_ + ": " + std::strerror(error));
            return -1;
        }
        // Made meanwhile by another run: taken as found.
        return openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    fail("cannot make " + path_ + ": no free temporary name");
    return -1;
}

// Walks from / with openat and O_NOFOLLOW, keeping each folder's descriptor in held_, so no full
// path is looked up again. Returns true when the last component is a folder that passes checkSelf.
// Without make, a missing component returns false with error_ empty.
bool ServiceFolder::open(bool make) {
    closeHeld();
    error_.clear();
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (root < 0 || fstat(root, &st) != 0)
        return fail(std::string("cannot look at /: ") + std::strerror(errno));
    // held_[0] is always the root. Both the ".." step and the absolute-link step stop popping at
    // one entry.
    held_.push_back({root, ""});
    std::deque<std::string> todo = split(path_);
    int links = 0;
    // Without make nothing is written on the way: a refusal waits until
    // the folder proves to exist, since a missing one is no error.
    std::string refused;
    // With make, the first bad folder stops the walk. Without it, the first message is kept in
    // refused and the walk goes on.
    auto refuse = [&]() {
        if (make)
            return false;
        if (refused.empty())
            refused = error_;
        error_.clear();
        return true;
    };
    if (!checkAbove(st, "/") && !refuse())
        return false;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            // Only a link's target has these: its folders were checked on
            // the way in.
            if (held_.size() > 1) {
                close(held_.back().fd);
                held_.pop_back();
            }
            continue;
        }
        const std::string at = walked(name);
        const int parent = held_.back().fd;
        // O_PATH with O_NOFOLLOW opens a symbolic link itself, so the fstat below sees the link
        // rather than its target.
        int fd = openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (!make) {
                error_.clear();
                return false;
            }
            // Only the last component is made with a mark. Folders on the way get plain 0700, and
            // EEXIST from a racing run is accepted.
            if (todo.empty()) {
                fd = makeMarked(parent, name);
                if (fd < 0 && error_.empty())
                    return fail("cannot make " + path_ + ": " + std::strerror(errno));
            } else {
                if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
                    return fail("cannot make " + at + ": " + std::strerror(errno));
                fd = openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        if (fd < 0)
            return error_.empty() ? fail("cannot look at " + at + ": " + std::strerror(errno)) : false;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return fail("cannot look at " + at + ": " + std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            // Its folder was checked, so only the caller or root could
            // have put it there; the link must be theirs too.
            if (st.st_uid != 0 && st.st_uid != me_) {
                fail(at + " is a symbolic link of another user (uid " + std::to_string(st.st_uid) +
                     "); give a path of your own");
                if (!refuse()) {
                    close(fd);
                    return false;
                }
            }
            char target[PATH_MAX];
            // An empty name makes readlinkat read the link that fd refers to. A result filling the
            // whole buffer may be cut short, so it is refused.
            const ssize_t n = readlinkat(fd, "", target, sizeof target);
            close(fd);
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof target))
                return fail("cannot read the symbolic link " + at);
            if (++links > kMaxLinks)
                return fail(at + ": too many symbolic links");
            const std::string to(target, static_cast<size_t>(n));
            // An absolute target restarts at / by dropping every held folder but the root. A
            // relative one goes on from the folder holding the link.
            if (to[0] == '/') {
                while (held_.size() > 1) {
                    close(held_.back().fd);
                    held_.pop_back();
                }
            }
            const std::deque<std::string> parts = split(to);
            // The target's components go in front of what remains. So "/a/l/b" with l pointing to
            // "x/y" continues as x, y, b from /a.
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return fail(at + " is not a folder");
        }
        held_.push_back({fd, name});
        // Every folder but the last is tested here; the last is left to checkSelf.
        if (!todo.empty() && !checkAbove(st, at) && !refuse())
            return false;
    }
    // Fewer than two entries means the path resolved to / itself, as "/.." does, and it is
    // refused.
    if (held_.size() < 2)
        return fail(path_ + " is no folder for a service");
    // The final folder moves into fd_, and held_ ends with its parent, which
    // removeWhenMarkedAndEmpty needs.
    fd_ = held_.back().fd;
    name_ = held_.back().name;
    held_.pop_back();
    // A refusal kept without make is reported only now that the folder is known to exist.
    if (!refused.empty())
        return fail(refused);
    return checkSelf();
}

bool ServiceFolder::checkSelf() {
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return fail("cannot look at " + path_ + ": " + std::strerror(errno));
    // Unlike the folders above, root ownership is not enough here.
    if (st.st_uid != me_)
        return fail(path_ + " belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); give a folder of your own");
    // Mode 0755 passes here. Mode 0775 passes only if marked, and is then narrowed to 0700.
    if ((st.st_mode & 022) == 0)
        return true;
    // A folder the tool made that an earlier run left open to others is
    // made private, so that nothing can be added to it from now on.
    if (!marked())
        return fail(path_ + " is writable by other users; give a folder of its own");
    return makeSelfPrivate();
}

bool ServiceFolder::marked() const {
    struct stat st;
    // A link, a folder or another user's file under the mark's name does not count.
    return fstatat(fd_, kMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == me_;
}

// Returns kHeld with lockFd_ holding an exclusive flock. Returns kGone when the folder was removed
// or the lock file replaced, and kFailed with error_ set otherwise.
ServiceFolder::Lock ServiceFolder::lock(unsigned seconds) {
    const std::string at = path_ + "/event-service.lock";
    // O_NONBLOCK keeps the open from hanging on a FIFO under this name, and O_NOFOLLOW turns a
    // link into ELOOP.
    const int fd = openat(fd_, "event-service.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            fail(at + " is a symbolic link; nothing is written through one");
            return Lock::kFailed;
        }
        struct stat st;
        // A link count of zero on fd_ means the folder itself was removed, so the failure is
        // reported as kGone rather than an error.
        if (fstat(fd_, &st) == 0 && st.st_nlink == 0)
            return Lock::kGone;
        fail("cannot open " + at + ": " + std::strerror(errno));
        return Lock::kFailed;
    }
    // Looked at before any wait: a lock another user holds is no run of
    // ours to wait for.
    struct stat st;
    const char* wrong = nullptr;
    if (fstat(fd, &st) != 0)
        wrong = "cannot be looked at";
    else if (!S_ISREG(st.st_mode))
        wrong = "is not a regular file; nothing is written through one";
    else if (st.st_uid != me_)
        wrong = "belongs to another user; give a folder of your own";
    else if (st.st_nlink != 1)
        wrong = "has other hard links; nothing is written through one";
    if (wrong) {
        close(fd);
        fail(at + " " + wrong);
        return Lock::kFailed;
    }
    // A blocking wait, cut short by an alarm: waiters show in /proc/locks.
    struct sigaction alarm {}, before {};
    alarm.sa_handler = onAlarm;
    sigemptyset(&alarm.sa_mask);
    sigaction(SIGALRM, &alarm, &before);
    ::alarm(seconds);
    const int got = flock(fd, LOCK_EX);
    ::alarm(0);
    // The alarm is cancelled before the old handler returns, so a late SIGALRM still meets the
    // empty one.
    sigaction(SIGALRM, &before, nullptr);
    // Any flock failure, the alarm's EINTR or another, is reported as the wait running out.
    if (got != 0) {
        close(fd);
        fail("another event-service has worked on " + path_ + " for " + std::to_string(seconds) +
             " s; not waiting longer");
        return Lock::kFailed;
    }
    // A stop removes the lock file, and the folder it made, while it holds
    // the lock.
    struct stat now, self;
    // The lock counts only if the folder still exists and its lock name still leads to the file
    // locked here, with the same device and inode as st.
    if (fstat(fd_, &self) != 0 || self.st_nlink == 0 ||
        fstatat(fd_, "event-service.lock", &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st)) {
        close(fd);
        return Lock::kGone;
    }
    // A second successful lock closes the earlier descriptor and keeps the new one.
    if (lockFd_ >= 0)
        close(lockFd_);
    lockFd_ = fd;
    return Lock::kHeld;
}

int ServiceFolder::openIn(const std::string& name, int flags, mode_t mode) const {
    return openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Checks each name and, for folders, each entry one level inside. It fails on a link, an entry of
// another user, or a non-folder with more than one hard link. Names that do not exist pass.
bool ServiceFolder::checkContents(const std::vector<std::string>& names) {
    auto check = [&](int dir, const std::string& name, const std::string& at) {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (S_ISLNK(st.st_mode))
            return fail(at + " is a symbolic link; nothing is written through one");
        if (st.st_uid != me_)
            return fail(at + " belongs to another user; give a folder of your own");
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
            return fail(at + " has other hard links; nothing is written through one");
        return true;
    };
    for (const std::string& name : names) {
        if (!check(fd_, name, path_ + "/" + name))
            return false;
        const int sub = openIn(name, O_PATH | O_DIRECTORY);
        // A name that is no folder fails this open and gets only its own check.
        if (sub < 0)
            continue;
        bool ok = true;
        for (const std::string& inner : files(name))
            ok = ok && check(sub, inner, path_ + "/" + name + "/" + inner);
        close(sub);
        if (!ok)
            return false;
    }
    return true;
}

bool ServiceFolder::exists(const std::string& name) const {
    struct stat st;
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A regular file of the caller with a single link; exists accepts any kind of entry.
bool ServiceFolder::holds(const std::string& name) const {
    struct stat st;
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == me_ &&
           st.st_nlink == 1;
}

// Reads at most max bytes and still returns true when more is left unread: with max 10, a
// 4096-byte file gives 10 bytes and true. A non-regular file fails.
bool ServiceFolder::read(const std::string& name, std::string& text, size_t max) const {
    text.clear();
    const int fd = openIn(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (ok && text.size() < max) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

bool ServiceFolder::write(const std::string& name, const std::string& text) {
    // The text goes to name.new and is renamed over name, so readers see the old content or all of
    // the new. A .new left behind is removed first so O_EXCL can succeed.
    const std::string temp = name + ".new";
    unlinkat(fd_, temp.c_str(), 0);
    const int fd = openIn(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return fail("cannot write " + path_ + "/" + name + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != text.size() || renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
        unlinkat(fd_, temp.c_str(), 0);
        return fail("cannot write " + path_ + "/" + name + ": " + std::strerror(errno));
    }
    return true;
}

bool ServiceFolder::makeFolder(const std::string& name) {
    // An existing entry also counts as a failure.
    return mkdirat(fd_, name.c_str(), 0700) == 0 || fail("cannot make " + path_ + "/" + name + ": " + std::strerror(errno));
}

std::vector<std::string> ServiceFolder::files(const std::string& name) const {
    std::vector<std::string> names;
    const int fd = openIn(name, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return names;
    // On success, fdopendir owns fd and closedir closes it; fd is closed by hand only when
    // fdopendir fails.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return names;
    }
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..")
            names.push_back(entry);
    }
    closedir(d);
    return names;
}

void ServiceFolder::remove(const std::string& name) {
    // Only EISDIR leads on to emptying a folder. Entries inside that are folders themselves stay,
    // and the final rmdir then fails.
    if (unlinkat(fd_, name.c_str(), 0) == 0 || errno != EISDIR)
        return;
    // omniEvents keeps its state flat in its data folder.
    const int sub = openIn(name, O_PATH | O_DIRECTORY);
    if (sub >= 0) {
        for (const std::string& inner : files(name))
            unlinkat(sub, inner.c_str(), 0);
        close(sub);
    }
    unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
}

// Clears group and other bits on name and on each entry inside it; the 07700 mask keeps the owner
// and special bits, so 0644 becomes 0600. A missing entry counts as done.
bool ServiceFolder::makePrivate(const std::string& name) {
    auto narrow = [](int dir, const std::string& entry) {
        // O_NOFOLLOW makes a link fail here instead of changing its target's mode.
        const int fd = openat(dir, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT;
        struct stat st;
        const bool ok = fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 07700) == 0);
        close(fd);
        return ok;
    };
    if (!narrow(fd_, name))
        return fail("cannot make " + path_ + "/" + name + " private");
    const int sub = openIn(name, O_PATH | O_DIRECTORY);
    if (sub < 0)
        return true;
    bool ok = true;
    for (const std::string& inner : files(name))
        ok = narrow(sub, inner) && ok;
    close(sub);
    return ok || fail("cannot make " + path_ + "/" + name + " private");
}

bool ServiceFolder::makeSelfPrivate() {
    // The folder is reopened readable because fchmod does not work on an O_PATH descriptor.
    const int rd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    const bool ok = rd >= 0 && fstat(rd, &st) == 0 && ((st.st_mode & 077) == 0 || fchmod(rd, st.st_mode & 07700) == 0);
    if (rd >= 0)
        close(rd);
    return ok || fail("cannot make " + path_ + " private");
}

void ServiceFolder::dropLock() {
    if (lockFd_ >= 0)
        close(lockFd_);
    lockFd_ = -1;
}

// Acts only on a marked folder whose parent is still held. The AT_REMOVEDIR call fails while
// anything besides the mark is inside.
void ServiceFolder::removeWhenMarkedAndEmpty() {
    if (!marked() || held_.empty())
        return;
    // Removed by its name in the folder above only while that name leads
    // to it: the name it was reached by, else the one it was renamed to
    // there. Elsewhere, or by no name, it keeps its mark for a later stop.
    const int parent = held_.back().fd;
    struct stat self, entry;
    if (fstat(fd_, &self) != 0)
        return;
    std::string name;
    if (fstatat(parent, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(self, entry)) {
        name = name_;
    } else {
        // A search of the parent for a folder with the same device and inode finds it under a name
        // it was renamed to.
        const int rd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = rd < 0 ? nullptr : fdopendir(rd);
        if (!d && rd >= 0)
            close(rd);
        while (d && name.empty()) {
            const dirent* e = readdir(d);
            if (!e)
                break;
            if (fstatat(parent, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(entry.st_mode) &&
                sameFile(self, entry))
                name = e->d_name;
        }
        if (d)
            closedir(d);
    }
    if (name.empty() || name == "." || name == "..")
        return;
    unlinkat(fd_, kMark, 0);
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Returns 0 when the file is missing or unlocked, the pid of a process holding a lock on it, or -1
// with error_ set.
pid_t ServiceFolder::lockHolder(const std::string& name) {
    const int fd = openIn(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        fail("cannot open " + path_ + "/" + name + ": " + std::strerror(errno));
        return -1;
    }
    // Asking for a write lock over the whole file reports any lock on it.
    struct flock lk {};
    // l_start and l_len stay 0 from the zeroing, and length 0 reaches to the end of the file.
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const int got = fcntl(fd, F_GETLK, &lk);
    const int error = errno;
    close(fd);
    if (got != 0) {
        fail("cannot ask " + path_ + "/" + name + ": " + std::strerror(error));
        return -1;
    }
    // A holder without a positive pid is reported as 0.
    return lk.l_type == F_UNLCK || lk.l_pid <= 0 ? 0 : lk.l_pid;
}

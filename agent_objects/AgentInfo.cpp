/*
 * Builds the agent's identity as a parameter set. The constructor declares every key of
 * DeclaredKeys as a string and gives each the unknown marker. It then replaces version, type,
 * host, process id, system description and start time wherever the system call behind each one
 * succeeds. The texts it makes are malloc'd copies held in members and freed by the destructor, so
 * they last as long as the object. getMessage passes the set and the stored agent name to
 * buildPushString for the identity message.
 */
#include "AgentInfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Each of these keys starts with the unknown marker, so a key whose value cannot be found below
// keeps the marker.
const char* const DeclaredKeys[] = {
    "name",         "version",      "type",
    "host",         "installation", "region",
    "OS ProcessID", "Operating System Info", "Local Start Time of Agent",
};

char* formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats twice: a first vsnprintf with no buffer only measures, then n + 1 bytes are allocated
// for the text and its NUL. For example, "%d" of 4321 gives n = 4 and a 5-byte block. The va_list
// is restarted between the calls because the first call consumes it. Returns NULL on a format or
// allocation failure; the caller frees the result.
char* formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0)
        return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (text == nullptr)
        return nullptr;
    va_start(args, format);
    std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, args);
    va_end(args);
    return text;
}

} // namespace

AgentInfo::AgentInfo(const char* type, const char* version)
    : Info("ID_MSG"), AgentName(nullptr), useNumericIPs(1), HostName(nullptr), ProcessID(nullptr),
      SystemInfo(nullptr), StartTime(nullptr)
{
    if (type == nullptr || version == nullptr) {
        std::fputs("AgentInfo: Fatal Programmer Error version and name needed for constructor \n", stderr);
        std::exit(0);
    }
    for (const char* key : DeclaredKeys)
        Info.setParameterTypeString(key);
    for (const char* key : DeclaredKeys)
        Info.setParameter(key, Info.unknown_value);
    Info.setParameter("version", version);
    Info.setParameter("type", type);

    char host[256];
    // Zeroing the buffer and passing one byte less keeps the name NUL-terminated even when
    // gethostname cuts it; an empty name leaves the marker in place.
    std::memset(host, 0, sizeof host);
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        HostName = strdup(host);
        if (HostName != nullptr)
            Info.setParameter("host", HostName);
    }

    ProcessID = formatted("%d", static_cast<int>(getpid()));
    if (ProcessID != nullptr)
        Info.setParameter("OS ProcessID", ProcessID);

    struct utsname sys;
    if (uname(&sys) == 0) {
        SystemInfo = formatted("%s %s Rel %s Ver %s", sys.sysname, sys.machine, sys.release, sys.version);
        if (SystemInfo != nullptr)
            Info.setParameter("Operating System Info", SystemInfo);
    }

    std::time_t now = std::time(nullptr);
    char when[32];
    // ctime_r needs at least 26 bytes; the stored text keeps ctime's trailing newline.
    if (ctime_r(&now, when) != nullptr) {
        StartTime = strdup(when);
        if (StartTime != nullptr)
            Info.setParameter("Local Start Time of Agent", StartTime);
    }
}

AgentInfo::~AgentInfo()
{
    std::free(AgentName);
    std::free(HostName);
    std::free(ProcessID);
    std::free(SystemInfo);
    std::free(StartTime);
}

void AgentInfo::setAgentName(const char* name)
{
    Info.setParameter("name", name);
    char* copy = name != nullptr ? strdup(name) : nullptr;
    std::free(AgentName);
    AgentName = copy;
}

const char* AgentInfo::getAgentName() const { return AgentName; }

void AgentInfo::setInstallation(const char* installation) { Info.setParameter("installation", installation); }
const char* AgentInfo::getInstallation() const { return Info.getParameterValue("installation"); }
void AgentInfo::setRegion(const char* region) { Info.setParameter("region", region); }
const char* AgentInfo::getRegion() const { return Info.getParameterValue("region"); }

int AgentInfo::addInfo(const char* name, const char* value)
{
    if (name == nullptr)
        return -1;
    Info.setParameterTypeString(name);
    Info.setParameter(name, value != nullptr ? value : Info.unknown_value);
    return 0;
}

char* AgentInfo::getMessage()
{
    char* message = Info.buildPushString(AgentName);
    std::size_t len = std::strlen(message);
    // The length check keeps an empty text from being indexed before its start.
    if (len > 0 && message[len - 1] == ';')
        message[len - 1] = '\0';
    return message;
}

void AgentInfo::setUseNumericIPs(int use) { useNumericIPs = use; }
int AgentInfo::getUseNumericIPs() const { return useNumericIPs; }

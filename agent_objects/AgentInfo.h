#ifndef QF_AGENTINFO_H
#define QF_AGENTINFO_H

#include "ParameterHash.h"

// The agent's identity: its name and the "ID_MSG" parameter set. The set
// borrows every key and value handed to it (they must live as long as the
// process); the host, process, system and start-time texts are its own.
class AgentInfo {
public:
    // Ends the process with status 0 when type or version is NULL.
    AgentInfo(const char* type, const char* version);
    ~AgentInfo();
    AgentInfo(const AgentInfo&) = delete;
    AgentInfo& operator=(const AgentInfo&) = delete;

    void setAgentName(const char* name);
    const char* getAgentName() const;
    void setInstallation(const char* installation);
    const char* getInstallation() const;
    void setRegion(const char* region);
    const char* getRegion() const;
    // -1 for a NULL name; a NULL value stores the marker.
    int addInfo(const char* name, const char* value);
    // The identity message without the final ";"; malloc'd, the caller frees it.
    char* getMessage();
    void setUseNumericIPs(int use);
    int getUseNumericIPs() const;

    ParameterHash Info;

private:
    char* AgentName;
    int useNumericIPs;
    char* HostName;
    char* ProcessID;
    char* SystemInfo;
    char* StartTime;
};

#endif

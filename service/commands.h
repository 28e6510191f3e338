// The command-line commands that install, remove, start and control the
// service through our service control manager.
//
// Each command prints its outcome to standard output in fixed texts and
// never fails the process: the exit code is 0 whatever happened. Commands
// run on the process's main thread only.
#pragma once

#include <cstdint>
#include <string>

struct ServiceNames {
    std::string serviceName;
    std::string displayName;
};

void InstallService(const ServiceNames& names, uint32_t serviceType, uint32_t startType,
                    const char* dependencies, const char* account, const char* password);
bool IsServiceInstalled(const std::string& name);
void RemoveService(const ServiceNames& names);
void StartInstalledService(const std::string& name);
void ControlInstalledService(const std::string& name, uint32_t code);
// Prints "<name> failed: <text>" (or the unknown-error text); returns error.
uint32_t PrintError(const char* name, uint32_t error);

// -queue: prints what waits in the spool (delivery/queue.h). -flush: asks
// the running service (or the next start) to try every deferred recipient
// now.
void ListQueue();
void FlushQueue();

// Looks for the command switches in the arguments (not in the program's own
// path), lowercased, as substrings, in their fixed order; runs the first
// found. False when the arguments hold no switch.
bool RunCommandSwitch(int argc, char** argv, const ServiceNames& names);

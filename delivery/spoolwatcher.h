// CSpoolWatcher: the one thread that delivers what the spool holds.
#pragma once

#include <memory>
#include <thread>

#include "core/records.h"
#include "platform/event.h"

class CSpoolWatcher {
public:
    CSpoolWatcher() = default;
    // Signals the stop event and waits at most 10000 ms for the thread; a
    // thread still busy then is left to end with the process.
    virtual ~CSpoolWatcher();
    CSpoolWatcher(const CSpoolWatcher&) = delete;
    CSpoolWatcher& operator=(const CSpoolWatcher&) = delete;

    // The context must outlive the thread (it lives as long as the service).
    void Start(SpoolWatcherContext* context);

private:
    std::shared_ptr<platform::Event> stopEvent;
    std::shared_ptr<platform::Event> doneEvent;
    std::thread thread;
};

int SpoolWatcherThread(SpoolWatcherContext* context);

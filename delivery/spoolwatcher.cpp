// Placeholder until the spool watcher lands.
#include "delivery/spoolwatcher.h"

CSpoolWatcher::~CSpoolWatcher() = default;

void CSpoolWatcher::Start(SpoolWatcherContext*) {}

int SpoolWatcherThread(SpoolWatcherContext*) { return 0; }

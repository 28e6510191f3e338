// Placeholder until remote delivery lands: every remote recipient fails.
#include "delivery/remote.h"

int DeliverRemote(SpoolWatcherContext*, const std::string&, const std::string&,
                  const std::string&) {
    return 0;
}

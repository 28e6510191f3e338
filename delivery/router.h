// The router: which way one recipient of the spool goes, to its mailbox
// here or relayed to its domain's exchanger.
//
// A recipient is local when its domain (after the first "@") is one of the
// local domains (core/recipients.h), ASCII case ignored, or no local domain
// is set; an address without "@" fails. The intake has already resolved
// aliases, so a local recipient names an account. Runs on the spool
// watcher thread.
#pragma once

#include <string>

#include "delivery/context.h"
#include "delivery/localdelivery.h"

bool IsLocalRecipient(const SpoolWatcherContext* context, const std::string& recipient);

// Delivers locally or relays; a relay is never kLater.
DeliveryResult DeliverToRecipient(SpoolWatcherContext* context, const std::string& returnPath,
                                  const std::string& recipient, const std::string& bodyPath,
                                  CPendingSyncs* pending = nullptr);

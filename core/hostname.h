// The name this host gives itself when it relays: [config] hostname, else
// the host's fully qualified name (the canonical name of gethostname's
// through the system's resolver, which /etc/hosts usually answers), else
// the bare name. Receivers match it against the reverse DNS of the
// address the mail comes from, and many refuse a bare one.
//
// Thread safety: safe from several threads; the look-up is made once per
// process and kept.
#pragma once

#include <string>

#include "core/settings.h"

std::string RelayHostName(const MailSettings& settings);
// The host's fully qualified name as above, without the setting.
std::string FullyQualifiedHostName();

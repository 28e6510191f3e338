// The aliases file and the resolver built from it, on arbitrary text: loops,
// chains, continuation lines and junk never crash, recurse without bound or
// give an expansion past the per-message limit, and every address the
// resolver hands the envelope reads back as itself.
//
// Input: the aliases file's text. Checks: each alias named in it (and a few
// fixed names) resolves to at most kMaxRecipientsPerMessage targets, each
// one an address with a domain that ParsePath reads as itself.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/aliases.h"
#include "core/recipients.h"
#include "fuzz_util.h"

namespace {

void Check(const CRecipientResolver& resolver, std::string_view localPart) {
    MailPath path;
    if (ParsePath("<" + std::string(localPart) + "@example.com>", path) != PathStatus::kAddress) {
        return;
    }
    RecipientTargets got = resolver.Resolve(path);
    if (got.targets.size() > static_cast<size_t>(kMaxRecipientsPerMessage)) {
        fuzzutil::Fail("an expansion past the limit per message");
    }
    if (got.status != RecipientStatus::kLocal && !got.targets.empty()) {
        fuzzutil::Fail("targets for a refusal");
    }
    for (const std::string& target : got.targets) {
        MailPath again;
        if (ParsePath("<" + target + ">", again) != PathStatus::kAddress ||
            again.address != target) {
            fuzzutil::Fail("a target that does not read back as an address");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecipientRules rules;
    rules.domainName = "example.com";
    rules.extraDomains = {"family.example"};
    rules.accounts = std::make_shared<const UserList>(UserList{"bob", "carol"});
    rules.aliasesText.assign(reinterpret_cast<const char*>(data), size);
    rules.catchAll = (size & 1) ? "carol" : "";
    CRecipientResolver resolver(rules);
    for (const AliasEntry& entry : ParseAliases(rules.aliasesText).entries) {
        Check(resolver, entry.name);
        Check(resolver, entry.name + "+tag");
    }
    for (std::string_view name : {"postmaster", "abuse", "bob", "nobody", "+x"}) {
        Check(resolver, name);
    }
    return 0;
}

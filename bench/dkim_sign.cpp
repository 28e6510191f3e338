// DKIM signing cost: Harbor's one pass over a spool file (the body's hash
// and the signed fields) and the signature, for each algorithm and a small
// and a large message. Prints one "key=value" line per case, messages per
// second; bench/dkim_bench.py puts dkimpy's figures for the same messages
// beside them.
//
//   dkim_sign DIR [SECONDS]   DIR holds small.eml and large.eml (spool form)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/dkim.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dkim_sign DIR [SECONDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    for (auto [name, algorithm] : {std::pair{"rsa", CSigningKey::Algorithm::kRsa},
                                   std::pair{"ed25519", CSigningKey::Algorithm::kEd25519}}) {
        std::string error;
        std::shared_ptr<const CSigningKey> key = CSigningKey::Generate(algorithm, error);
        if (!key) {
            std::fprintf(stderr, "no key: %s\n", error.c_str());
            return 1;
        }
        CDkimSigner signer({"", "bench", key}, {});
        for (const char* size : {"small", "large"}) {
            const std::string path = dir + "/" + size + ".eml";
            auto start = std::chrono::steady_clock::now();
            long count = 0;
            double elapsed = 0;
            do {
                std::string why;
                if (!SignBodyFile(
                        path, signer, "alice@example.test",
                        [](std::string_view d) { return d == "example.test"; }, 1700000000, why)) {
                    std::fprintf(stderr, "%s not signed: %s\n", path.c_str(), why.c_str());
                    return 1;
                }
                ++count;
                elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            } while (elapsed < seconds);
            std::printf("dkim.%s.%s=%.1f\n", name, size, count / elapsed);
        }
    }
    return 0;
}

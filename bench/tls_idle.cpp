// Memory of idle TLS connections: holds N server-side sessions after their
// handshake and one command and reply each (so their record buffers were in
// use once), all waiting for the client's next command, and prints the
// growth of the resident set per connection. The client sides are freed once
// their handshake is done (their sockets stay open), so only the server's
// sessions are counted.
//
//   tls_idle [connections]     (default 5000)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"

namespace {

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

struct Held {
    std::unique_ptr<platform::Socket> socket;
    std::unique_ptr<CTlsConnection> tls;
};

// One connection: handshake, "NOOP" in, "250 OK" out, then the client side
// goes and the server side waits. False when any step failed.
bool Open(CTlsServerContext& serverContext, CTlsClientContext& clientContext, Held& server,
          platform::Socket& clientSocket, std::string& version) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return false;
    }
    server.socket = std::make_unique<platform::Socket>(fds[0]);
    clientSocket = platform::Socket(fds[1]);
    server.tls = std::make_unique<CTlsConnection>(*server.socket, serverContext);
    bool clientOk = false;
    std::thread client([&] {
        CTlsConnection tls(clientSocket, clientContext, "bench.example");
        char reply[16];
        clientOk = tls.Handshake(5000) == CTlsConnection::HandshakeResult::kDone &&
                   tls.SendAll("NOOP\r\n", 5000) && tls.Receive(reply, sizeof reply, 5000) > 0;
    });
    char command[16];
    bool serverOk = server.tls->Handshake(5000) == CTlsConnection::HandshakeResult::kDone &&
                    server.tls->Receive(command, sizeof command, 5000) > 0 &&
                    server.tls->SendAll("250 OK\r\n", 5000);
    client.join();
    // Waiting for the next command, as an idle session does.
    serverOk =
        serverOk && server.tls->Receive(command, sizeof command, 0) == platform::kReceiveTimeout;
    version = server.tls->Version();
    return clientOk && serverOk;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * static_cast<rlim_t>(count) + 256);
    setrlimit(RLIMIT_NOFILE, &files);

    std::string dir =
        (std::filesystem::temp_directory_path() / ("harbor-tls-idle-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    // The certificate type certbot makes by default.
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=bench.example -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "tls_idle: openssl req failed\n");
        return 1;
    }
    CTlsServerContext serverContext(dir + "/cert.pem", dir + "/key.pem");
    std::string error;
    if (!serverContext.Load(error)) {
        std::fprintf(stderr, "tls_idle: %s\n", error.c_str());
        return 1;
    }
    CTlsClientContext clientContext;

    std::string version;
    // OpenSSL's one-time set-up is not the connections' memory.
    for (int i = 0; i < 20; ++i) {
        Held warm;
        platform::Socket peer;
        Open(serverContext, clientContext, warm, peer, version);
    }
    long before = ResidentKb();
    std::vector<Held> held(static_cast<size_t>(count));
    std::vector<platform::Socket> peers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!Open(serverContext, clientContext, held[i], peers[i], version)) {
            std::fprintf(stderr, "tls_idle: connection %d failed: %s\n", i,
                         held[i].tls->ErrorText().c_str());
            return 1;
        }
    }
    long after = ResidentKb();
    double perConnection = static_cast<double>(after - before) / count;
    std::printf("idle %s connections held: %d\n", version.c_str(), count);
    std::printf("resident set: %ld KB before, %ld KB after\n", before, after);
    std::printf("per idle connection: %.1f KB (limit 100 KB)\n", perConnection);
    std::filesystem::remove_all(dir);
    return perConnection < 100.0 ? 0 : 2;
}

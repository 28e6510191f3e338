// One large message in over SMTP and out over POP3, with the server's
// resident memory watched all the way.
//
//   big_message send --port 25 --size BYTES --to ADDR --pids P[,P..]
//                    --dir MAILDIR [--suffix .msg] [--timeout-ms T]
//   big_message retr --port 110 --size BYTES --to ADDR --user U --password PW
//                    --pids P[,P..] [--timeout-ms T]
//
// send: HELO, MAIL, RCPT, DATA, then a text of --size bytes (lines of 60 to
// 78 characters, some beginning with "." so the server must remove and later
// restore the stuffed dot, some with 8-bit bytes), then waits for the
// message to appear in --dir. Prints the intake rate (first text byte to the
// "250"), the time from the "250" to the mailbox file, and the memory.
// retr: logs in, takes the largest message of the mailbox with RETR and
// checks it byte for byte: from the text's first line on, the reply must be
// exactly what send sent (stuffed dots and the end line included); only
// the header fields a server adds in front may precede it.
//
// Memory: every 10 ms the sum of VmRSS over the processes under --pids (the
// server's roots and all their descendants, so Postfix's smtpd, cleanup and
// virtual count alike); the figures are that sum just before the text and
// its peak until the step ends. For the first root its VmHWM is also reset
// (clear_refs) and read at the end: a peak no sampling can miss.
// MB = 10^6 bytes. Every wait on the server is bounded by --timeout-ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/compare_client.h"
#include "bench/compare_sys.h"

namespace {

using bench::CConnection;
using bench::COptions;

// Lines per block of the text; the block repeats with its number patched
// into its first line, so a piece lost or repeated shows.
constexpr size_t kBlockLines = 16384;
// Longest header a server may put in front of the text (trace fields,
// Return-Path, Delivered-To): far more than any adds.
constexpr size_t kMaxAddedHeader = 64 * 1024;
constexpr size_t kReceiveBuffer = 1024 * 1024;
constexpr int kSampleMs = 10;
// The process tree is looked up again this often: Postfix starts its
// delivery agent, Dovecot its pop3 process, while a step runs.
constexpr int kTreeRefreshMs = 100;

constexpr std::string_view kMarker = "X-Big-Message: ";

// --- the text ----------------------------------------------------------------

// The stuffed text as it goes over the wire, end line included, handed out
// piece by piece. A piece stays valid until the next call.
class CText {
  public:
    CText(uint64_t size, const std::string& to) : size(size) {
        header = std::string(kMarker) + std::to_string(size) +
                 "\r\n"
                 "From: <bench@client.example>\r\n"
                 "To: <" +
                 to +
                 ">\r\n"
                 "Subject: one big message\r\n"
                 "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                 "Message-ID: <big." +
                 std::to_string(size) +
                 "@client.example>\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: text/plain; charset=iso-8859-1\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n"
                 "\r\n";
        const std::string letters =
            "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 \xe9\xfc\xdf\xe5 ";
        for (size_t i = 0; i < kBlockLines; ++i) {
            std::string line;
            if (i == 0) {
                line = "Block 0000000000 of the big message ";
            } else if (i % 97 == 0) {
                line = "..";  // a line that is a single "."
            } else if (i % 53 == 0) {
                line = "";
            } else if (i % 7 == 0) {
                line = "..stuffed ";  // begins with "."
            }
            const bool filled = i % 97 != 0 && i % 53 != 0;
            const size_t want = 58 + (i * 7919) % 19;  // 60..78 with the CR LF
            for (size_t k = i; filled && line.size() < want; ++k) {
                line += letters[(k * 31 + line.size()) % letters.size()];
            }
            line += "\r\n";
            block += line;
            lineEnds.push_back(block.size());
        }
        left = size > header.size() ? size - header.size() : 0;
    }

    // The next piece; empty once the end line went out.
    std::string_view Next() {
        switch (stage) {
            case Stage::kHeader:
                stage = Stage::kBody;
                return header;
            case Stage::kBody:
                if (left > 0) {
                    return NextBlock();
                }
                stage = Stage::kDone;
                return ".\r\n";
            case Stage::kDone:
                break;
        }
        return {};
    }

  private:
    std::string_view NextBlock() {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010llu",
                      static_cast<unsigned long long>(number++ % 10000000000ULL));
        std::memcpy(block.data() + 6, digits, 10);
        size_t length = block.size();
        if (left < length) {
            // Cut at a line end, so the text still ends with CR LF.
            auto end = std::upper_bound(lineEnds.begin(), lineEnds.end(), left);
            length = end == lineEnds.begin() ? lineEnds.front() : *(end - 1);
        }
        left = left > length ? left - length : 0;
        return std::string_view(block.data(), length);
    }

    enum class Stage { kHeader, kBody, kDone };

    const uint64_t size;
    std::string header;
    std::string block;
    std::vector<size_t> lineEnds;
    Stage stage = Stage::kHeader;
    uint64_t left = 0;
    uint64_t number = 0;
};

// --- memory --------------------------------------------------------------------

long ReadStatusKb(int pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

// The roots and every process below them.
std::set<int> ProcessTree(const std::vector<int>& roots) {
    std::map<int, int> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::atoi(name.c_str())] = ppid;
    }
    std::set<int> tree(roots.begin(), roots.end());
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (!tree.contains(pid) && tree.contains(ppid)) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    return tree;
}

long TreeRssKb(const std::set<int>& tree) {
    long total = 0;
    for (int pid : tree) {
        total += std::max(ReadStatusKb(pid, "VmRSS:"), 0L);
    }
    return total;
}

// Samples the tree's resident size on its own thread from Start to Stop.
class CMemoryWatch {
  public:
    explicit CMemoryWatch(std::vector<int> roots) : roots(std::move(roots)) {}
    ~CMemoryWatch() { Stop(); }

    void Start() {
        tree = ProcessTree(roots);
        baseKb = TreeRssKb(tree);
        peakKb = baseKb;
        if (!roots.empty()) {
            std::ofstream("/proc/" + std::to_string(roots[0]) + "/clear_refs") << "5";
            rootBaseKb = ReadStatusKb(roots[0], "VmRSS:");
        }
        running = true;
        sampler = std::thread([this] { Run(); });
    }

    void Stop() {
        if (!sampler.joinable()) {
            return;
        }
        running = false;
        sampler.join();
        if (!roots.empty()) {
            rootHwmKb = ReadStatusKb(roots[0], "VmHWM:");
        }
    }

    long BaseKb() const { return baseKb; }
    long PeakKb() const { return peakKb.load(); }
    // The first root's peak over its resident size at Start.
    long RootGrowthKb() const {
        return rootHwmKb < 0 || rootBaseKb < 0 ? -1 : std::max(rootHwmKb - rootBaseKb, 0L);
    }

  private:
    void Run() {
        auto lastTree = std::chrono::steady_clock::now();
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
            auto now = std::chrono::steady_clock::now();
            if (now - lastTree > std::chrono::milliseconds(kTreeRefreshMs)) {
                tree = ProcessTree(roots);
                lastTree = now;
            }
            long kb = TreeRssKb(tree);
            if (kb > peakKb.load()) {
                peakKb = kb;
            }
        }
    }

    const std::vector<int> roots;
    std::set<int> tree;
    long baseKb = 0;
    std::atomic<long> peakKb{0};
    long rootBaseKb = -1;
    long rootHwmKb = -1;
    std::atomic<bool> running{false};
    std::thread sampler;
};

std::vector<int> ParsePids(const std::string& text) {
    std::vector<int> pids;
    for (const std::string& part : bench::SplitList(text)) {
        pids.push_back(std::atoi(part.c_str()));
    }
    return pids;
}

void PrintMemory(const char* step, const CMemoryWatch& watch) {
    std::printf(" %s_rss_base_kb=%ld %s_rss_peak_kb=%ld %s_rss_growth_kb=%ld %s_hwm_growth_kb=%ld",
                step, watch.BaseKb(), step, watch.PeakKb(), step, watch.PeakKb() - watch.BaseKb(),
                step, watch.RootGrowthKb());
}

double Seconds(int64_t fromNs, int64_t toNs) {
    return static_cast<double>(toNs - fromNs) / 1e9;
}

// --- send ------------------------------------------------------------------------

int Send(const COptions& options) {
    const int port = static_cast<int>(options.Number("port", 25));
    const uint64_t size = std::strtoull(options.Text("size", "1073741824").c_str(), nullptr, 10);
    const std::string to = options.Text("to", "");
    const std::string dir = options.Text("dir", "");
    const std::string suffix = options.Text("suffix", "");
    const int timeoutMs = static_cast<int>(options.Number("timeout-ms", 600000));
    if (to.empty() || dir.empty()) {
        std::fprintf(stderr, "send: --to and --dir are required\n");
        return 2;
    }
    CText text(size, to);
    bench::CDirectoryWatch watch;
    if (!watch.Open({dir})) {
        std::fprintf(stderr, "send: cannot watch %s\n", dir.c_str());
        return 1;
    }
    CConnection connection;
    if (!connection.Connect("127.0.0.1", port, timeoutMs)) {
        std::fprintf(stderr, "send: cannot connect\n");
        return 1;
    }
    bench::CReplyReader reader(connection, timeoutMs);
    int code = 0;
    std::string last;
    auto step = [&](const std::string& line, int want) {
        if (!line.empty() && !connection.SendAll(line + "\r\n", timeoutMs)) {
            return false;
        }
        if (!reader.ReadSmtpReply(code, last) || code != want) {
            std::fprintf(stderr, "send: %s: %d %s\n", line.empty() ? "greeting" : line.c_str(),
                         code, last.c_str());
            return false;
        }
        return true;
    };
    if (!step("", 220) || !step("HELO client.example", 250) ||
        !step("MAIL FROM:<bench@client.example>", 250) || !step("RCPT TO:<" + to + ">", 250)) {
        return 1;
    }
    CMemoryWatch memory(ParsePids(options.Text("pids", "")));
    memory.Start();
    if (!step("DATA", 354)) {
        return 1;
    }
    int64_t started = bench::NowNs();
    uint64_t sent = 0;
    bool whole = true;
    for (std::string_view piece = text.Next(); whole && !piece.empty(); piece = text.Next()) {
        sent += piece.size();
        whole = connection.SendAll(piece, timeoutMs);
    }
    if (!whole || !step("", 250)) {
        std::fprintf(stderr, "send: the text was not taken (%s)\n", last.c_str());
        return 1;
    }
    int64_t accepted = bench::NowNs();
    int64_t placed = 0;
    while (placed == 0) {
        std::vector<bench::SAppeared> names = watch.Next(timeoutMs);
        if (names.empty()) {
            std::fprintf(stderr, "send: no file in %s\n", dir.c_str());
            return 1;
        }
        for (const bench::SAppeared& name : names) {
            bool hidden = !name.name.empty() && name.name[0] == '.';
            if (!hidden && name.name.size() >= suffix.size() &&
                name.name.compare(name.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                placed = bench::NowNs();
            }
        }
    }
    memory.Stop();
    step("QUIT", 221);
    double intake = Seconds(started, accepted);
    std::printf("step=send bytes=%llu intake_s=%.3f intake_mb_per_s=%.1f delivery_s=%.3f",
                static_cast<unsigned long long>(sent), intake,
                static_cast<double>(sent) / 1e6 / intake, Seconds(accepted, placed));
    PrintMemory("send", memory);
    std::printf("\n");
    return 0;
}

// --- retr ------------------------------------------------------------------------

// Compares what arrives with the text, piece by piece.
class CChecker {
  public:
    explicit CChecker(CText& text) : text(text) {}

    // False at the first byte that differs, or one past the end.
    bool Take(std::string_view got) {
        while (!got.empty()) {
            if (want.empty()) {
                want = text.Next();
                if (want.empty()) {
                    return false;
                }
            }
            size_t n = std::min(want.size(), got.size());
            if (std::memcmp(want.data(), got.data(), n) != 0) {
                for (size_t i = 0; i < n; ++i) {
                    if (want[i] != got[i]) {
                        offset += i;
                        break;
                    }
                }
                return false;
            }
            want.remove_prefix(n);
            got.remove_prefix(n);
            offset += n;
        }
        return true;
    }

    // True once the end line went by.
    bool Done() {
        if (want.empty()) {
            want = text.Next();
        }
        return want.empty();
    }
    uint64_t Offset() const { return offset; }

  private:
    CText& text;
    std::string_view want;
    uint64_t offset = 0;
};

int Retr(const COptions& options) {
    const int port = static_cast<int>(options.Number("port", 110));
    const uint64_t size = std::strtoull(options.Text("size", "1073741824").c_str(), nullptr, 10);
    const int timeoutMs = static_cast<int>(options.Number("timeout-ms", 600000));
    const std::string user = options.Text("user", "");
    CConnection connection;
    if (!connection.Connect("127.0.0.1", port, timeoutMs)) {
        std::fprintf(stderr, "retr: cannot connect\n");
        return 1;
    }
    bench::CReplyReader reader(connection, timeoutMs);
    std::string line;
    auto command = [&](const std::string& text) {
        if ((!text.empty() && !connection.SendAll(text + "\r\n", timeoutMs)) ||
            !reader.ReadLine(line) || line.rfind("+OK", 0) != 0) {
            std::fprintf(stderr, "retr: %s: %s\n", text.empty() ? "greeting" : text.c_str(),
                         line.c_str());
            return false;
        }
        return true;
    };
    if (!command("") || !command("USER " + user) ||
        !command("PASS " + options.Text("password", "")) || !command("LIST")) {
        return 1;
    }
    long number = 0;
    unsigned long long largest = 0;
    for (;;) {
        if (!reader.ReadLine(line)) {
            std::fprintf(stderr, "retr: LIST cut short\n");
            return 1;
        }
        if (line == ".") {
            break;
        }
        long n = 0;
        unsigned long long octets = 0;
        if (std::sscanf(line.c_str(), "%ld %llu", &n, &octets) == 2 && octets >= largest) {
            number = n;
            largest = octets;
        }
    }
    if (number == 0) {
        std::fprintf(stderr, "retr: the mailbox is empty\n");
        return 1;
    }
    CMemoryWatch memory(ParsePids(options.Text("pids", "")));
    memory.Start();
    int64_t started = bench::NowNs();
    if (!command("RETR " + std::to_string(number))) {
        return 1;
    }
    uint64_t bytes = line.size() + 2;
    std::string received = reader.TakeBuffered();
    std::vector<char> buffer(kReceiveBuffer);
    auto more = [&]() {
        long r = connection.Receive(buffer.data(), buffer.size(), timeoutMs);
        if (r <= 0) {
            return false;
        }
        received.append(buffer.data(), static_cast<size_t>(r));
        return true;
    };
    // What the server put in front of the text: everything before the
    // marker line.
    size_t added = std::string::npos;
    while (added == std::string::npos) {
        if (received.starts_with(kMarker)) {
            added = 0;
        } else if (size_t at = received.find("\n" + std::string(kMarker));
                   at != std::string::npos) {
            added = at + 1;
        } else if (received.size() > kMaxAddedHeader || !more()) {
            std::fprintf(stderr, "retr: the text's first line never came\n");
            return 1;
        }
    }
    CText text(size, options.Text("to", ""));
    CChecker checker(text);
    bytes += received.size();
    bool same = checker.Take(std::string_view(received).substr(added));
    received.clear();
    received.shrink_to_fit();
    while (same && !checker.Done()) {
        long r = connection.Receive(buffer.data(), buffer.size(), timeoutMs);
        if (r <= 0) {
            std::fprintf(stderr, "retr: the reply ended after %llu bytes of the text\n",
                         static_cast<unsigned long long>(checker.Offset()));
            return 1;
        }
        bytes += static_cast<uint64_t>(r);
        same = checker.Take(std::string_view(buffer.data(), static_cast<size_t>(r)));
    }
    int64_t finished = bench::NowNs();
    memory.Stop();
    if (!same) {
        std::fprintf(stderr, "retr: the text differs at byte %llu\n",
                     static_cast<unsigned long long>(checker.Offset()));
        return 1;
    }
    command("QUIT");
    double seconds = Seconds(started, finished);
    std::printf("step=retr bytes=%llu added_header=%zu retr_s=%.3f retr_mb_per_s=%.1f",
                static_cast<unsigned long long>(bytes), added, seconds,
                static_cast<double>(bytes) / 1e6 / seconds);
    PrintMemory("retr", memory);
    std::printf("\n");
    return 0;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: big_message send --port P --size B --to ADDR --pids P,.. --dir D"
        " [--suffix S] [--timeout-ms T]\n"
        "       big_message retr --port P --size B --to ADDR --user U --password PW --pids P,.."
        " [--timeout-ms T]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    COptions options(argc, argv, 2);
    if (options.Bad()) {
        return Usage();
    }
    std::string mode = argv[1];
    if (mode == "send") {
        return Send(options);
    }
    if (mode == "retr") {
        return Retr(options);
    }
    return Usage();
}

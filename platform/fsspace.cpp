#include "platform/fsspace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr long kExtMagic = 0xEF53;
constexpr size_t kSuperblockOffset = 1024;
constexpr size_t kSuperblockSize = 1024;
constexpr size_t kMagicAt = 0x38;
constexpr size_t kFeatureCompatAt = 0x5C;
constexpr uint32_t kCompatHasJournal = 0x0004;
constexpr uint32_t kCompatFastCommit = 0x0400;

uint32_t LittleEndian(std::string_view bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Option lists name each option whole: "norecovery" is not "recovery".
bool HasOption(std::string_view options, std::string_view option) {
    size_t at = 0;
    while (at <= options.size()) {
        size_t end = options.find(',', at);
        if (end == std::string_view::npos) {
            end = options.size();
        }
        if (options.substr(at, end - at) == option) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

bool FileSystemFull(const std::string& path) {
    struct statvfs vfs;
    int rc;
    do {
        rc = ::statvfs(path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    // File systems without an inode count report 0 for all three.
    bool noInodes = vfs.f_files > 0 && vfs.f_favail == 0;
    return vfs.f_bavail == 0 || noInodes;
}

namespace fsfacts {

std::optional<MountSource> FindMount(std::string_view mountinfo, uint32_t major, uint32_t minor) {
    const std::string device = std::to_string(major) + ":" + std::to_string(minor);
    std::optional<MountSource> found;
    while (!mountinfo.empty()) {
        std::string_view line = TakeLine(mountinfo);
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::vector<std::string_view> fields = Words(line);
        if (fields.size() < 7 || fields[2] != device) {
            continue;
        }
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") {
            ++dash;
        }
        if (dash + 2 >= fields.size()) {
            continue;
        }
        MountSource mount;
        mount.type = fields[dash + 1];
        mount.source = fields[dash + 2];
        if (dash + 3 < fields.size()) {
            mount.options = fields[dash + 3];
        }
        // Every mount of one device shares its superblock: the first will do.
        found = std::move(mount);
        break;
    }
    return found;
}

bool SuperblockJournalsInOrder(std::string_view superblock) {
    if (superblock.size() < kSuperblockSize ||
        LittleEndian(superblock, kMagicAt, 2) != static_cast<uint32_t>(kExtMagic)) {
        return false;
    }
    const uint32_t compat = LittleEndian(superblock, kFeatureCompatAt, 4);
    return (compat & kCompatHasJournal) != 0 && (compat & kCompatFastCommit) == 0;
}

}  // namespace fsfacts

bool CommitsInOrder(const std::string& directory) {
    // A directory not made yet will be made on its nearest parent's.
    std::string existing = directory;
    struct stat st;
    while (::stat(existing.c_str(), &st) != 0) {
        const size_t slash =
            existing.find_last_of('/', existing.size() > 1 ? existing.size() - 2 : 0);
        if (errno != ENOENT || slash == std::string::npos) {
            return false;
        }
        existing.resize(slash == 0 ? 1 : slash);
    }
    struct statfs fs;
    if (::statfs(existing.c_str(), &fs) != 0 || fs.f_type != kExtMagic) {
        return false;
    }
    std::optional<std::string> mountinfo = ReadWholeFile("/proc/self/mountinfo");
    if (!mountinfo) {
        return false;
    }
    std::optional<fsfacts::MountSource> mount =
        fsfacts::FindMount(*mountinfo, ::major(st.st_dev), ::minor(st.st_dev));
    // The ext2 driver knows no journal; one not loaded orders nothing.
    if (!mount || (mount->type != "ext4" && mount->type != "ext3") ||
        HasOption(mount->options, "norecovery") || HasOption(mount->options, "noload")) {
        return false;
    }
    // The device must be the one mounted (a path in the mount table may
    // since name another), and a block device: nothing else is opened.
    struct stat device;
    if (::stat(mount->source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode) ||
        device.st_rdev != st.st_dev) {
        return false;
    }
    const int fd = ::open(mount->source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    std::string superblock(kSuperblockSize, '\0');
    const ssize_t got =
        ::pread(fd, superblock.data(), superblock.size(), static_cast<off_t>(kSuperblockOffset));
    ::close(fd);
    if (got != static_cast<ssize_t>(kSuperblockSize)) {
        return false;
    }
    return fsfacts::SuperblockJournalsInOrder(superblock);
}

}  // namespace platform

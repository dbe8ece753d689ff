#include "HangingFile.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sensordtest {

namespace {

constexpr uint64_t kFileNode = 2;
constexpr uint64_t kFileSize = 64;

fuse_attr attrOf(uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = 1;
    attr.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
    } else {
        attr.mode = S_IFREG | 0644;
        attr.size = kFileSize;
        attr.blocks = 1;
    }
    return attr;
}

}  // namespace

HangingFile::HangingFile(const std::string& folder) : mFolder(folder) {
    mFd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (mFd < 0) {
        mError = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return;
    }
    const std::string options =
            "fd=" + std::to_string(mFd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("als-hanging", folder.c_str(), "fuse.als-hanging", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
        mError = std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
        close(mFd);
        mFd = -1;
        return;
    }
    mReady = true;
    mThread = std::thread([this] { serve(); });
}

HangingFile::~HangingFile() {
    if (mFd < 0) return;
    release();
    umount2(mFolder.c_str(), MNT_DETACH);
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
    close(mFd);
}

int HangingFile::heldReads() {
    std::lock_guard<std::mutex> lock(mLock);
    return static_cast<int>(mHeld.size());
}

void HangingFile::release() {
    std::vector<uint64_t> held;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        held.swap(mHeld);
    }
    for (uint64_t unique : held) answer(unique, -EIO);
}

void HangingFile::answer(uint64_t unique, int error, const void* payload, size_t size) {
    std::vector<uint8_t> bytes(sizeof(fuse_out_header) + size);
    fuse_out_header header{static_cast<uint32_t>(bytes.size()), error, unique};
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (size > 0) std::memcpy(bytes.data() + sizeof(header), payload, size);
    // A request interrupted meanwhile is answered ENOENT by the kernel: nothing to do.
    (void)!write(mFd, bytes.data(), bytes.size());
}

void HangingFile::serve() {
    std::vector<uint8_t> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    while (!mStop.load()) {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = read(mFd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof(in));
        const uint8_t* body = buffer.data() + sizeof(in);
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, body,
                            std::min(sizeof(init), static_cast<size_t>(n) - sizeof(in)));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = init.max_readahead;
                out.max_write = 4096;
                out.max_background = 16;
                out.congestion_threshold = 12;
                answer(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_LOOKUP: {
                const std::string name(reinterpret_cast<const char*>(body));
                if (in.nodeid != FUSE_ROOT_ID || name != "trace.csv") {
                    answer(in.unique, -ENOENT);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = kFileNode;
                out.attr = attrOf(kFileNode);
                answer(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr = attrOf(in.nodeid);
                answer(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.open_flags = FOPEN_DIRECT_IO;
                answer(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_READ: {
                bool released = false;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    released = mReleased;
                    if (!released) mHeld.push_back(in.unique);
                }
                if (released) answer(in.unique, -EIO);
                break;
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
            case FUSE_ACCESS:
                answer(in.unique, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // no answer
            default:
                answer(in.unique, -ENOSYS);
                break;
        }
    }
}

}  // namespace sensordtest

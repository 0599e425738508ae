#include "database/sim_disk.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "server/database/wal_gathering.hpp"

namespace quorsa::server::database::testing {

namespace {

constexpr sqlite3_int64 sector_size = 512;
constexpr const char* disk_name = "sim-disk";

// What a file holds that was not synced: the bytes of each sector written
// since the last sync as they were then, and the length it had then.
struct Unsynced {
    std::map<sqlite3_int64, std::vector<unsigned char>> sectors;
    sqlite3_int64 synced_length = 0;
};

struct Fault {
    SimDisk::Op op;
    std::string suffix;
    int error;
    int count;
    int skip;
};

// The disk's state. Every operation on a file runs whole under `lock`, so
// that none is half done when the power goes.
struct Disk {
    std::mutex lock;
    sqlite3_vfs* platform = nullptr;
    sqlite3_vfs layer{};
    std::map<std::string, Unsynced> files;
    std::vector<Fault> faults;
    std::uint64_t hits = 0;
    std::map<std::string, std::uint64_t> writes;  // by file name
    bool cut = false;
};

Disk& disk() {
    static Disk state;
    return state;
}

// A file as the engine sees it; the platform's file lives in the same
// allocation, after this header.
struct SimFile {
    sqlite3_file base;  // first, so that the engine's pointer is this one's
    sqlite3_file* real;
    std::string* name;  // null for a file without one
};
static_assert(std::is_standard_layout_v<SimFile>);

constexpr std::size_t real_file_offset =
    (sizeof(SimFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

SimFile& sim_of(sqlite3_file* file) { return *reinterpret_cast<SimFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return sim_of(file).real; }

// What the platform's layer answers when the system fails `op` with `error`.
int failure_code(SimDisk::Op op, int error) {
    switch (op) {
        case SimDisk::Op::read:
            return SQLITE_IOERR_READ;
        case SimDisk::Op::write:
            return error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        case SimDisk::Op::sync:
            return SQLITE_IOERR_FSYNC;
    }
    return SQLITE_IOERR;
}

// Under the lock: the code with which `op` on `file` fails, SQLITE_OK when it may go on.
int refusal(Disk& d, SimDisk::Op op, sqlite3_file* file, int cut_code) {
    if (d.cut) return cut_code;
    const std::string* name = sim_of(file).name;
    if (name == nullptr) return SQLITE_OK;
    for (Fault& fault : d.faults) {
        if (fault.op != op || fault.count == 0 || !name->ends_with(fault.suffix)) continue;
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        if (fault.count > 0) --fault.count;
        ++d.hits;
        return failure_code(op, fault.error);
    }
    return SQLITE_OK;
}

sqlite3_int64 length_of(sqlite3_file* real) {
    sqlite3_int64 length = 0;
    return real->pMethods->xFileSize(real, &length) == SQLITE_OK ? length : 0;
}

// Under the lock: keeps the synced bytes of the sectors [first, last] of
// `file` that are not kept yet.
void keep_synced(Disk& d, sqlite3_file* file, sqlite3_int64 first, sqlite3_int64 last) {
    const std::string* name = sim_of(file).name;
    if (name == nullptr) return;
    Unsynced& unsynced = d.files[*name];
    for (sqlite3_int64 sector = first; sector <= last; ++sector) {
        if (unsynced.sectors.contains(sector)) continue;
        std::vector<unsigned char> bytes(sector_size, 0);
        // A short read fills the rest with zeros, as past the end of the file.
        (void)real_of(file)->pMethods->xRead(real_of(file), bytes.data(), sector_size, sector * sector_size);
        unsynced.sectors.emplace(sector, std::move(bytes));
    }
}

int sim_close(sqlite3_file* file) {
    SimFile& sim = sim_of(file);
    const int rc = sim.real->pMethods->xClose(sim.real);
    delete sim.name;
    sim.name = nullptr;
    return rc;
}

int sim_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    Disk& d = disk();
    std::lock_guard guard(d.lock);
    if (const int rc = refusal(d, SimDisk::Op::read, file, SQLITE_IOERR_READ); rc != SQLITE_OK) return rc;
    return real_of(file)->pMethods->xRead(real_of(file), data, amount, offset);
}

int sim_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    Disk& d = disk();
    std::lock_guard guard(d.lock);
    if (const int rc = refusal(d, SimDisk::Op::write, file, SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
    if (amount > 0) keep_synced(d, file, offset / sector_size, (offset + amount - 1) / sector_size);
    if (const std::string* name = sim_of(file).name; name != nullptr) ++d.writes[*name];
    return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
}

int sim_truncate(sqlite3_file* file, sqlite3_int64 size) {
    Disk& d = disk();
    std::lock_guard guard(d.lock);
    if (d.cut) return SQLITE_IOERR_TRUNCATE;
    const sqlite3_int64 length = length_of(real_of(file));
    if (length > size) keep_synced(d, file, size / sector_size, (length - 1) / sector_size);
    return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

// Everything written so far is on the disk; the system is not asked.
int sim_sync(sqlite3_file* file, int) {
    Disk& d = disk();
    std::lock_guard guard(d.lock);
    if (const int rc = refusal(d, SimDisk::Op::sync, file, SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
    if (const std::string* name = sim_of(file).name; name != nullptr) {
        d.files[*name] = Unsynced{{}, length_of(real_of(file))};
    }
    return SQLITE_OK;
}

int sim_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int sim_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int sim_unlock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }
int sim_check_reserved_lock(sqlite3_file* file, int* out) {
    return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int sim_file_control(sqlite3_file* file, int op, void* arg) {
    return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int sim_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int sim_device_characteristics(sqlite3_file* file) {
    return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
// The shared memory of the log's index is memory, not disk: a power cut
// loses it anyway, and the engine builds it anew from the files.
int sim_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, out);
}
int sim_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void sim_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int sim_shm_unmap(sqlite3_file* file, int remove) {
    return real_of(file)->pMethods->xShmUnmap(real_of(file), remove);
}

// Version 2: shared memory, no memory-mapped reads.
const sqlite3_io_methods sim_methods = {
    2,
    sim_close,
    sim_read,
    sim_write,
    sim_truncate,
    sim_sync,
    sim_file_size,
    sim_lock,
    sim_unlock,
    sim_check_reserved_lock,
    sim_file_control,
    sim_sector_size,
    sim_device_characteristics,
    sim_shm_map,
    sim_shm_lock,
    sim_shm_barrier,
    sim_shm_unmap,
    nullptr,
    nullptr,
};

// The engine may call these with another layer built on this one: the
// platform is taken from the disk, never from `vfs`.
int sim_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    Disk& d = disk();
    SimFile& sim = *new (file) SimFile{};
    sim.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_file_offset);
    sim.real->pMethods = nullptr;
    const int rc = d.platform->xOpen(d.platform, name, sim.real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (sim.real->pMethods != nullptr) (void)sim.real->pMethods->xClose(sim.real);
        file->pMethods = nullptr;
        return rc;
    }
    if (name != nullptr) {
        sim.name = new std::string(name);
        std::lock_guard guard(d.lock);
        // A file the disk has not seen yet holds what it holds.
        if (!d.files.contains(*sim.name)) d.files[*sim.name] = Unsynced{{}, length_of(sim.real)};
    }
    file->pMethods = &sim_methods;
    return SQLITE_OK;
}

int sim_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    Disk& d = disk();
    std::lock_guard guard(d.lock);
    if (d.cut) return SQLITE_IOERR_DELETE;
    d.files.erase(name);
    return d.platform->xDelete(d.platform, name, sync_dir);
}

}  // namespace

SimDisk& SimDisk::get() {
    static SimDisk* const registered = [] {
        Disk& d = disk();
        d.platform = sqlite3_vfs_find(nullptr);
        if (d.platform == nullptr) return static_cast<SimDisk*>(nullptr);
        d.layer = *d.platform;
        d.layer.pNext = nullptr;
        d.layer.zName = disk_name;
        d.layer.szOsFile = static_cast<int>(real_file_offset) + d.platform->szOsFile;
        d.layer.xOpen = sim_open;
        d.layer.xDelete = sim_delete;
        if (sqlite3_vfs_register(&d.layer, 0) != SQLITE_OK) return static_cast<SimDisk*>(nullptr);
        static SimDisk sim;
        return &sim;
    }();
    if (registered == nullptr) std::abort();  // no test can run without it
    return *registered;
}

std::string SimDisk::uri(const std::string& path) const {
    const char* layer = TEST_wal_gathering_vfs_on(disk_name);
    return "file:" + path + "?vfs=" + (layer != nullptr ? layer : "missing-log-layer");
}

void SimDisk::fail(Op op, const std::string& suffix, int error, int count, int skip) {
    std::lock_guard guard(disk().lock);
    disk().faults.push_back(Fault{op, suffix, error, count, skip});
}

void SimDisk::clear_faults() {
    std::lock_guard guard(disk().lock);
    disk().faults.clear();
    disk().hits = 0;
}

std::uint64_t SimDisk::faults_hit() const {
    std::lock_guard guard(disk().lock);
    return disk().hits;
}

std::uint64_t SimDisk::writes(const std::string& suffix) const {
    std::lock_guard guard(disk().lock);
    std::uint64_t total = 0;
    for (const auto& [name, count] : disk().writes) {
        if (name.ends_with(suffix)) total += count;
    }
    return total;
}

void SimDisk::cut() {
    std::lock_guard guard(disk().lock);
    disk().cut = true;
}

void SimDisk::restore(std::mt19937_64& random) {
    Disk& d = disk();
    std::lock_guard guard(d.lock);
    std::bernoulli_distribution lost(0.5);
    for (const auto& [name, unsynced] : d.files) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;  // deleted, as good as synced
        struct stat status {};
        const sqlite3_int64 length = ::fstat(fd, &status) == 0 ? status.st_size : unsynced.synced_length;
        bool restored = true;
        for (const auto& [sector, bytes] : unsynced.sectors) {
            if (!lost(random)) continue;
            restored = restored && ::pwrite(fd, bytes.data(), bytes.size(), sector * sector_size) ==
                                       static_cast<ssize_t>(bytes.size());
        }
        const sqlite3_int64 kept_length = length != unsynced.synced_length && lost(random) ? unsynced.synced_length : length;
        restored = restored && ::ftruncate(fd, kept_length) == 0;
        ::close(fd);
        if (!restored) std::abort();  // the test's own files: nothing sensible is left to check
    }
    d.files.clear();
    d.faults.clear();
    d.hits = 0;
    d.cut = false;
}

}  // namespace quorsa::server::database::testing

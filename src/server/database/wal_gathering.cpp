#include "server/database/wal_gathering.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sqlite3.h>

namespace quorsa::server::database {

namespace {

// From the log's file format: each frame is a 24-byte header, whose bytes 4
// to 7 hold the database's size in pages for a commit frame and 0 for any
// other, followed by the page.
constexpr int frame_header_size = 24;

// The most the platform's layer writes in one call (it assumes its writes are
// smaller than 128 KiB); a larger transaction is written out in parts.
constexpr std::size_t gathered_limit = 0x1ffff;

// What a log file has been given and not yet written: `bytes` go to `offset`.
struct Gathered {
    std::vector<unsigned char> bytes;
    sqlite3_int64 offset = 0;
    // The last write was a commit frame's header: its page completes the commit.
    bool commit_page_next = false;
    // A commit frame's page has been written, and no transaction has begun
    // since: whatever the engine writes now (the frames that pad a commit to
    // a sector, checksums written again) belongs to a commit it may publish
    // at any moment, and goes straight to the file.
    bool committed = false;
    // The end of the furthest byte written to the file since the log was
    // last begun anew (its header written at offset 0).
    sqlite3_int64 written_end = 0;
    // Bytes 8 to 15 of the last commit frame's header: the log's salts,
    // which every frame of the log carries until it is begun anew.
    unsigned char salts[8] = {};
};

// A log file as the engine sees it. The platform's file lives in the same
// allocation, after this header.
struct LogFile {
    sqlite3_file base;  // first, so that the engine's pointer is this one's
    sqlite3_file* platform_file;
    Gathered* gathered;
};
static_assert(std::is_standard_layout_v<LogFile>);

constexpr std::size_t platform_file_offset =
    (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

LogFile& log_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }
sqlite3_file* platform_of(sqlite3_file* file) { return log_of(file).platform_file; }

// Hands what was gathered to the platform's file in one write. Forgotten
// either way: after a failure the engine abandons the transaction and will
// write those frames again.
int write_out(LogFile& log) {
    Gathered& gathered = *log.gathered;
    gathered.commit_page_next = false;
    if (gathered.bytes.empty()) return SQLITE_OK;
    sqlite3_file* file = log.platform_file;
    const int rc =
        file->pMethods->xWrite(file, gathered.bytes.data(), static_cast<int>(gathered.bytes.size()), gathered.offset);
    if (rc == SQLITE_OK) {
        gathered.written_end =
            std::max(gathered.written_end, gathered.offset + static_cast<sqlite3_int64>(gathered.bytes.size()));
    }
    gathered.bytes.clear();
    return rc;
}

int write_out(sqlite3_file* file) { return write_out(log_of(file)); }

bool is_commit_header(const unsigned char* bytes, int amount) {
    return amount == frame_header_size && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

// The first write of a transaction after a commit: the log's header (the log
// begun anew), or the header of a frame that is no commit frame, appended
// past everything written, with the salts of the log (which no part of a
// page split by the engine matches but by a chance of one in 2^64).
bool begins_transaction(const Gathered& gathered, const unsigned char* bytes, int amount, sqlite3_int64 offset) {
    if (offset == 0) return true;
    return amount == frame_header_size && !is_commit_header(bytes, amount) && offset >= gathered.written_end &&
           std::equal(bytes + 8, bytes + 16, gathered.salts);
}

// Frames are gathered while they are appended one after another. A commit
// frame's header appended to its transaction's frames waits for its page, and
// the page goes out with everything gathered. Any other commit header (the
// only frame of a transaction, or one whose checksum the engine rewrites at
// commit, with no page after it) goes out at once: nothing the engine wrote
// for a commit may wait once the commit has been written. Nor may anything
// it writes after the commit frame and before the next transaction: without
// power-safe overwrite it pads the commit to a sector with copies of the
// commit frame, the last of them written after the sync, and publishes them
// to readers with the commit.
int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile& log = log_of(file);
    Gathered& gathered = *log.gathered;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (gathered.committed && !begins_transaction(gathered, bytes, amount, offset)) {
        if (const int rc = write_out(log); rc != SQLITE_OK) return rc;
        sqlite3_file* platform_file = log.platform_file;
        const int rc = platform_file->pMethods->xWrite(platform_file, data, amount, offset);
        if (rc == SQLITE_OK) gathered.written_end = std::max(gathered.written_end, offset + sqlite3_int64{amount});
        return rc;
    }
    gathered.committed = false;
    const auto size = static_cast<std::size_t>(amount);
    const sqlite3_int64 end = gathered.offset + static_cast<sqlite3_int64>(gathered.bytes.size());
    const bool commit_page = gathered.commit_page_next;
    // A write that does not continue what was gathered (a page written
    // again, the log's header) sends that out first and starts anew.
    const bool appended = !gathered.bytes.empty() && offset == end && gathered.bytes.size() + size <= gathered_limit;
    if (!gathered.bytes.empty() && !appended) {
        if (const int rc = write_out(log); rc != SQLITE_OK) return rc;
    }
    // The log begun anew: its frames go over the old ones from the start.
    if (offset == 0) gathered.written_end = 0;
    if (gathered.bytes.empty()) gathered.offset = offset;
    try {
        gathered.bytes.insert(gathered.bytes.end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;  // the engine abandons the transaction
    }
    if (is_commit_header(bytes, amount)) {
        std::copy(bytes + 8, bytes + 16, gathered.salts);
        const int rc = appended ? SQLITE_OK : write_out(log);
        gathered.commit_page_next = true;
        return rc;
    }
    gathered.commit_page_next = false;
    if (!commit_page) return SQLITE_OK;
    gathered.committed = true;
    return write_out(log);
}

// Reads, syncs and truncation see the file as the engine wrote it.
int log_close(sqlite3_file* file) {
    LogFile& log = log_of(file);
    const int written = write_out(log);
    const int closed = log.platform_file->pMethods->xClose(log.platform_file);
    delete log.gathered;
    log.gathered = nullptr;
    return written != SQLITE_OK ? written : closed;
}

int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    if (const int rc = write_out(file); rc != SQLITE_OK) return rc;
    return platform_of(file)->pMethods->xRead(platform_of(file), data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (const int rc = write_out(file); rc != SQLITE_OK) return rc;
    return platform_of(file)->pMethods->xTruncate(platform_of(file), size);
}

int log_sync(sqlite3_file* file, int flags) {
    if (const int rc = write_out(file); rc != SQLITE_OK) return rc;
    return platform_of(file)->pMethods->xSync(platform_of(file), flags);
}

// The size the engine has written, gathered or not. No write-out here, nor
// for file controls (none concerns the content): the engine does not act on
// every failure of these, and a write-out that failed unseen would lose
// frames of a transaction that could still commit.
int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
    const int rc = platform_of(file)->pMethods->xFileSize(platform_of(file), size);
    const Gathered& gathered = *log_of(file).gathered;
    if (rc == SQLITE_OK && !gathered.bytes.empty()) {
        *size = std::max(*size, gathered.offset + static_cast<sqlite3_int64>(gathered.bytes.size()));
    }
    return rc;
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
    return platform_of(file)->pMethods->xFileControl(platform_of(file), op, arg);
}

int log_lock(sqlite3_file* file, int level) { return platform_of(file)->pMethods->xLock(platform_of(file), level); }

int log_unlock(sqlite3_file* file, int level) { return platform_of(file)->pMethods->xUnlock(platform_of(file), level); }

int log_check_reserved_lock(sqlite3_file* file, int* out) {
    return platform_of(file)->pMethods->xCheckReservedLock(platform_of(file), out);
}

int log_sector_size(sqlite3_file* file) { return platform_of(file)->pMethods->xSectorSize(platform_of(file)); }

int log_device_characteristics(sqlite3_file* file) {
    return platform_of(file)->pMethods->xDeviceCharacteristics(platform_of(file));
}

// Version 1: a log file is never memory-mapped nor given shared memory.
const sqlite3_io_methods log_methods = {
    1,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The layer as the engine knows it, and the one it is built on.
struct Layer {
    sqlite3_vfs vfs;  // first, so that the engine's pointer is this one's
    sqlite3_vfs* base;
    char name[64];
};
static_assert(std::is_standard_layout_v<Layer>);

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* platform = reinterpret_cast<Layer*>(vfs)->base;
    if ((flags & SQLITE_OPEN_WAL) == 0) {
        // Any other file is the platform's own, at the start of the allocation.
        return platform->xOpen(platform, name, file, flags, out_flags);
    }
    LogFile& log = *new (file) LogFile{};
    log.platform_file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + platform_file_offset);
    log.platform_file->pMethods = nullptr;
    const int rc = platform->xOpen(platform, name, log.platform_file, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (log.platform_file->pMethods != nullptr) (void)log.platform_file->pMethods->xClose(log.platform_file);
        file->pMethods = nullptr;  // nothing for the engine to close
        return rc;
    }
    log.gathered = new (std::nothrow) Gathered{};
    if (log.gathered == nullptr) {
        (void)log.platform_file->pMethods->xClose(log.platform_file);
        file->pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    file->pMethods = &log_methods;
    return SQLITE_OK;
}

// Registers the layer `name` on `base`; it lives as long as the process.
sqlite3_vfs* register_layer(sqlite3_vfs* base, std::string_view name) {
    if (base == nullptr || name.size() >= sizeof Layer::name) return nullptr;
    // The base layer with our open: its other functions read only the fields
    // copied here (its own data and limits), so they serve as they are.
    auto* layer = new Layer{*base, base, {}};
    name.copy(layer->name, name.size());
    layer->vfs.pNext = nullptr;
    layer->vfs.zName = layer->name;
    layer->vfs.szOsFile = static_cast<int>(platform_file_offset) + base->szOsFile;
    layer->vfs.xOpen = open_file;
    if (sqlite3_vfs_register(&layer->vfs, 0) != SQLITE_OK) {
        delete layer;
        return nullptr;
    }
    return &layer->vfs;
}

}  // namespace

const char* wal_gathering_vfs_name() {
    static sqlite3_vfs* const layer = register_layer(sqlite3_vfs_find(nullptr), "quorsa-log");
    return layer != nullptr ? layer->zName : nullptr;
}

const char* TEST_wal_gathering_vfs_on(const char* base) {
    static std::mutex lock;
    static std::map<std::string, sqlite3_vfs*, std::less<>> layers;
    std::lock_guard guard(lock);
    auto [found, added] = layers.try_emplace(base, nullptr);
    if (added) found->second = register_layer(sqlite3_vfs_find(base), std::string("quorsa-log+") + base);
    return found->second != nullptr ? found->second->zName : nullptr;
}

}  // namespace quorsa::server::database

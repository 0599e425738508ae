#pragma once
// A simulated disk for the engine: a file layer ("sim-disk") on the
// platform's own, to build the log's gathering layer on
// (TEST_wal_gathering_vfs_on, wal_gathering.hpp) as the server builds it on the
// platform's.
//
// Every write reaches the real file at once, as it reaches the system's cache;
// what was not synced since is remembered, per sector of 512 bytes, with the
// bytes the sector held at the last sync. A power cut stops the disk: from
// then on every read, write, sync, truncation and deletion fails with an I/O
// error, so that nothing the process still does reaches the files. Power back
// (after every connection is closed) drops a random part of what was not
// synced: each such sector takes back its synced bytes or keeps the new ones,
// and a file whose length changed keeps the synced length or the new one.
// Deleting or creating a file counts as synced at once. A sync is not passed
// on to the system: the simulation alone decides what it keeps.
//
// Besides, a chosen read, write or sync of a file can fail as the platform's
// layer fails it when the system answers EIO or ENOSPC.
//
// One disk per process (the engine's layers are global); its calls are
// thread-safe.
#include <cstdint>
#include <random>
#include <string>

namespace quorsa::server::database::testing {

class SimDisk {
public:
    enum class Op { read, write, sync };

    // The disk, registered with the engine on the first call.
    static SimDisk& get();

    // A file URI that opens `path` through the log layer on this disk.
    std::string uri(const std::string& path) const;

    // The `skip`+1-th next `op` on a file whose name ends in `suffix`, and
    // the `count`-1 after it (-1: every later one, until clear_faults), fail
    // with the system's `error` (EIO or ENOSPC).
    void fail(Op op, const std::string& suffix, int error, int count = 1, int skip = 0);
    // Forgets the faults and their count.
    void clear_faults();
    // How many operations the faults have failed since they were last cleared.
    std::uint64_t faults_hit() const;
    // How many writes have reached files whose name ends in `suffix`.
    std::uint64_t writes(const std::string& suffix) const;

    // The power goes: nothing more reaches the files.
    void cut();
    // The power comes back, once every connection is closed: what was not
    // synced at the cut is kept or lost per sector, as `random` decides.
    // The faults are cleared.
    void restore(std::mt19937_64& random);
};

}  // namespace quorsa::server::database::testing

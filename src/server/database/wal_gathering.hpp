#pragma once
// The write-ahead log's gathering layer: the engine's file layer for our
// connections, the platform's own except that the frames a transaction
// appends to the write-ahead log are gathered and handed to the system in one
// write when the transaction's commit frame is complete, instead of two
// writes per page (a frame's header, then its page). Every other file, and
// every other use of the log, goes straight to the platform's layer.
//
// What reaches the system is byte for byte what the engine wrote, and a
// commit's frames are all written before its write call returns, so a
// commit is exactly as durable and as visible to other connections as it
// is unbuffered: the frames are in the system before the log is synced and
// before the commit is published to readers. What the engine writes after a
// commit frame and before the next transaction begins goes straight to the
// system as well: without power-safe overwrite ("psow=0" in a file URI, or
// a build without it) it pads a synced commit to a whole sector with copies
// of the commit frame, partly after the sync, and publishes them to readers
// with the commit. Frames not yet followed by their commit frame may wait in
// memory; a crash loses them, as it loses an uncommitted transaction anyway.
namespace quorsa::server::database {

// The name of the file layer to open connections with; it is registered with
// the engine on the first call (thread-safe). Null when the platform has no
// default layer to build on (connections then open with the default).
const char* wal_gathering_vfs_name();

// For tests: the same layer built on the registered layer `base` instead of
// the platform's (a simulated disk, say), registered on the first call for
// that base; null when there is no such layer. Open a connection with it by
// its name in a file URI ("file:path?vfs=<name>").
const char* TEST_wal_gathering_vfs_on(const char* base);

}  // namespace quorsa::server::database

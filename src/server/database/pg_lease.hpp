#pragma once
// This process's pools on PostgreSQL ledgers, one per URI, and the lease
// each holds in server_leases.
//
// - pool_for(uri) makes the pool of `uri` at its first call, from
//   SERVER_DB_POOL and SERVER_DB_LEASE_SECONDS: it creates or upgrades the
//   schema (pg_schema.hpp), takes the lease under a new instance id and
//   starts the keeper that renews it (lease_keeper.hpp). A call that comes
//   while another opens the pool waits for it; every later call shares it.
// - The pools live until the process ends: their keepers use them to the
//   last.
// - end_lease (postgres.hpp) stops the keeper of a pool and removes its row.
#include <memory>
#include <string>

#include "server/database/pg_pool.hpp"

namespace quorsa::server::database::pg {

// 128 random bits in hex, new for every pool.
std::string new_instance_id();

// The pool of `uri` in this process: made by the first call, which creates
// the tables when missing, takes the process's lease and starts its keeper.
DbResult<std::shared_ptr<PgPool>> pool_for(const std::string& uri);

}  // namespace quorsa::server::database::pg

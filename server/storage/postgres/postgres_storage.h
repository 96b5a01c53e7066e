// The PostgreSQL backend of Storage, on the thin libpq layer beside it: one
// connection per storage object, every statement prepared once per
// connection with binary parameters and results, never built from input.
//
// A batch is one transaction (BEGIN ... COMMIT), a step one savepoint in it.
// Statements whose answer nobody waits for (the writes of the void calls,
// BEGIN, SAVEPOINT, RELEASE) are queued and sent in one pipeline with the
// next statement that has an answer to give; a step's own writes are sent at
// the latest by its EndStep, so a failure is always reported inside the step
// that caused it. Outside a batch each call is sent at once as a transaction
// of its own.
//
// Durability: COMMIT returns once the server has made the transaction
// durable as it is configured to (synchronous_commit on, the default and the
// only setting the server supports: see docs/operations.md).
//
// Concurrent writers: see storage.h. Group ids are taken by one conditional
// UPDATE ... RETURNING of the owner's next_group, so two writers never hand
// out the same id.
//
// Changes by other processes: an administration command (opened with
// `announce_changes`) sends a NOTIFY on kChangeChannel with every batch that
// changed something; the server's storage LISTENs on it, and TakeNudge says
// yes for one and after each reconnect (nudges sent while the connection was
// down are lost; the server's sweep covers any other lost one).
//
// A commit whose answer is lost (the connection drops after COMMIT was sent)
// has an unknown outcome. Every batch writes a marker row (node, seq) in its
// own transaction; then CommitBatch connects again, ends the old connection's
// server process if it still runs (so its transaction is over one way or the
// other) and looks for the marker: found, the batch is durable and
// CommitBatch returns; not found, it throws. Only when PostgreSQL cannot be
// reached at all does the outcome stay unknown, and the batch is reported as
// failed.
//
// A lost connection fails the call with StorageError; the next batch (or
// call outside one) connects again, at most once per backoff period, which
// doubles from 100 ms to 5 s while the server stays unreachable.
#ifndef VEXA_SERVER_STORAGE_POSTGRES_POSTGRES_STORAGE_H_
#define VEXA_SERVER_STORAGE_POSTGRES_POSTGRES_STORAGE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/storage/storage.h"

namespace vexa::server {

struct PostgresOptions {
  // Send a NOTIFY with every change (for administration commands).
  bool announce_changes = false;
  // The name of this connection in the batch markers; a random one when
  // empty.
  std::string node;
  // Tests only: runs after a batch's COMMIT is sent, before its answer is
  // read, with the connection's socket (to lose the answer on purpose).
  std::function<void(int socket)> before_commit_answer;
};

// The channel the nudges travel on.
inline constexpr char kChangeChannel[] = "vexa_changes";

// Connects to `conninfo` ("key=value ..." or a postgresql:// URI) and checks
// the schema: a database at an older version (or without the schema) is
// refused with a StorageError that asks for `vexa-server migrate`, one at a
// newer version is refused and left untouched. Throws StorageError when the
// server cannot be reached.
std::unique_ptr<Storage> OpenPostgresStorage(const std::string& conninfo,
                                             const PostgresOptions& options = {});

}  // namespace vexa::server

#endif  // VEXA_SERVER_STORAGE_POSTGRES_POSTGRES_STORAGE_H_

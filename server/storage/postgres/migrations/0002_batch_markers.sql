-- A row per batch a connection commits, (node, seq), written in the batch's
-- own transaction: after a COMMIT whose answer never arrived, the committer
-- looks for its row to learn whether the batch is durable. Each connection
-- keeps only its latest row; node names the connection (a server node and
-- its lane).
CREATE TABLE batch_markers (
  node text NOT NULL,
  seq bigint NOT NULL,
  PRIMARY KEY (node, seq)
);

-- The node a user is online on, so that a server clears its own users'
-- marks alone. A mark left by a server that ran alone is that server's, the
-- default node's ('local', kDefaultNode in storage.h).
ALTER TABLE users ADD COLUMN online_node text NOT NULL DEFAULT '';
UPDATE users SET online_node = 'local' WHERE online;

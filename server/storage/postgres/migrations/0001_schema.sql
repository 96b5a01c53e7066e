-- The first schema: the same tables and meanings as the SQLite backend's
-- (at its version 3), in PostgreSQL's types. User ids are unsigned 32-bit
-- numbers, kept as bigint and checked to 0..4294967295; other unsigned
-- 32-bit values likewise. Byte strings the protocol carries (profiles,
-- remarks, group names, bodies) are bytea: they are the client's bytes, not
-- text in the database's encoding.

CREATE DOMAIN u32 AS bigint CHECK (VALUE BETWEEN 0 AND 4294967295);

CREATE TABLE users (
  id u32 PRIMARY KEY,
  profile bytea NOT NULL,               -- the 116-byte profile body
  pw_iterations bigint NOT NULL,
  pw_salt bytea NOT NULL,
  pw_hash bytea NOT NULL,
  data_version bigint NOT NULL DEFAULT 1,
  next_group bigint NOT NULL DEFAULT 1,
  online boolean NOT NULL DEFAULT false,
  session_value u32 NOT NULL DEFAULT 0,
  relay_value u32 NOT NULL DEFAULT 0,
  last_login bigint NOT NULL DEFAULT 0  -- seconds since the Unix epoch
);

CREATE TABLE contacts (
  owner u32 NOT NULL,
  peer u32 NOT NULL,
  since bigint NOT NULL,
  remark bytea NOT NULL,
  group_id bigint NOT NULL,
  PRIMARY KEY (owner, peer)
);

CREATE TABLE subgroups (
  owner u32 NOT NULL,
  id bigint NOT NULL,
  name bytea NOT NULL,
  PRIMARY KEY (owner, id)
);

-- seq orders the requests as they came (an identity, never reused).
CREATE TABLE requests (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  target u32 NOT NULL,
  requester u32 NOT NULL,
  created bigint NOT NULL,
  UNIQUE (target, requester)
);
CREATE INDEX requests_by_requester ON requests (requester);

-- What waits for an owner who is offline, in the order it was stored.
CREATE TABLE outbox (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  owner u32 NOT NULL,
  kind integer NOT NULL,
  peer u32 NOT NULL,
  code bigint NOT NULL,
  body bytea NOT NULL
);
CREATE INDEX outbox_by_owner ON outbox (owner, id);

-- Each owner's count and bytes of stored messages (kind 1), kept by
-- triggers, so the bound checked before a message is stored is one row's
-- read rather than a scan of the owner's outbox.
CREATE TABLE outbox_totals (
  owner u32 PRIMARY KEY,
  messages bigint NOT NULL,
  bytes bigint NOT NULL
);

CREATE FUNCTION outbox_message_added() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO outbox_totals AS t (owner, messages, bytes)
    VALUES (NEW.owner, 1, octet_length(NEW.body))
    ON CONFLICT (owner) DO UPDATE SET messages = t.messages + 1,
                                      bytes = t.bytes + excluded.bytes;
  RETURN NULL;
END $$;

CREATE FUNCTION outbox_message_removed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE outbox_totals SET messages = messages - 1, bytes = bytes - octet_length(OLD.body)
    WHERE owner = OLD.owner;
  RETURN NULL;
END $$;

CREATE TRIGGER outbox_message_added AFTER INSERT ON outbox
  FOR EACH ROW WHEN (NEW.kind = 1) EXECUTE FUNCTION outbox_message_added();
CREATE TRIGGER outbox_message_removed AFTER DELETE ON outbox
  FOR EACH ROW WHEN (OLD.kind = 1) EXECUTE FUNCTION outbox_message_removed();

-- Unlocks from `user unlock` for the running server's throttle. The user
-- column is user_id here: "user" is a reserved word in PostgreSQL.
CREATE TABLE throttle_clears (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id u32 NOT NULL,     -- 0: none
  address bytea NOT NULL    -- empty: none
);

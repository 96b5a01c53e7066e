-- Accounts an operator disabled; administration changes to accounts on
-- their way to the running server (like throttle_clears); broadcasts, stored
-- once, with each user's place in them (a user added later starts past those
-- stored before it, so the column's default of 0 is for the users of now).
ALTER TABLE users ADD COLUMN disabled boolean NOT NULL DEFAULT false;
ALTER TABLE users ADD COLUMN broadcasts_taken bigint NOT NULL DEFAULT 0;

CREATE TABLE account_changes (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id u32 NOT NULL,
  kind integer NOT NULL
);

-- text: the chat text in GBK without its NUL; created: seconds since 1970.
CREATE TABLE broadcasts (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  text bytea NOT NULL,
  created bigint NOT NULL
);

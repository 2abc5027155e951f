-- postvane.sql - what postvane keeps in PostgreSQL when the setting
-- `database` names a server: the submissions, the rate limits' recent
-- posts, the challenges already used, the challenge key, the queue of
-- mail (and, later, webhooks) and the daily count of confirmations.
--
-- The program carries this file inside it and applies the steps below
-- that a database does not have yet: each step is numbered, and the table
-- postvane_schema records the steps applied. The steps run in one
-- transaction under an advisory lock, so concurrent installs from several
-- machines apply each step once. A site owner may also run the whole file
-- on an empty schema by hand:
--     psql -v ON_ERROR_STOP=1 -1 -f postvane.sql "DATABASE URI"
--
-- Every name starts with postvane_ and is unqualified: the tables go into
-- the first schema of the role's search_path. Times are timestamptz;
-- the program reads them back as seconds since 1970.
--
-- RIGHTS
-- The role that installs needs CREATE on its schema only (PostgreSQL 15
-- gives nobody CREATE on the schema public by default), for example:
--     CREATE ROLE postvane LOGIN PASSWORD '...';
--     CREATE SCHEMA postvane AUTHORIZATION postvane;
--     ALTER ROLE postvane SET search_path = postvane;
-- A role that only serves submissions (and does not own the tables) needs
-- no more than its use of them:
--     GRANT USAGE ON SCHEMA postvane TO postvane_web;
--     GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA postvane TO postvane_web;
--     GRANT USAGE ON ALL SEQUENCES IN SCHEMA postvane TO postvane_web;
--     ALTER ROLE postvane_web SET search_path = postvane;
-- The functions run with the caller's rights (EXECUTE is PUBLIC's by
-- default). Nothing here needs a superuser, an extension or a server
-- setting.

CREATE TABLE IF NOT EXISTS postvane_schema (
  version integer PRIMARY KEY,
  applied timestamptz NOT NULL DEFAULT now()
);

--- step 1: the first tables
-- One row per submission, spam included (verdict). A field's name and
-- value are kept as the exact bytes the form sent, in the order stored:
-- names[i] is the name of vals[i]. (json and jsonb take only valid UTF-8,
-- and jsonb reorders keys and drops repeated ones; two bytea arrays keep
-- everything, and -export writes the JSON.) For a look by hand:
--     SELECT submitted, convert_from(vals[array_position(names, 'email'::bytea)], 'UTF8')
--       FROM postvane_submission WHERE form = 'postvane';
-- reference: the answer's reference; route: the route that sent the mail;
-- uploads: the names of the stored files; address: the visitor's address
-- (domain in lower case) so that -erase finds it; digest: for a record
-- moved from a record file, SHA-256 of its bytes there, which with form
-- and time makes a second move of the same file add nothing.
CREATE TABLE postvane_submission (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  form text NOT NULL,
  submitted timestamptz NOT NULL,
  names bytea[] NOT NULL,
  vals bytea[] NOT NULL,
  verdict text NOT NULL CHECK (verdict IN ('ok', 'spam')),
  reference text,
  route text,
  uploads text[] NOT NULL DEFAULT '{}',
  address bytea,
  digest bytea,
  CHECK (cardinality(names) = cardinality(vals))
);
CREATE INDEX postvane_submission_time ON postvane_submission (form, submitted, id);
CREATE INDEX postvane_submission_address ON postvane_submission (form, address) WHERE address IS NOT NULL;
CREATE UNIQUE INDEX postvane_submission_moved ON postvane_submission (form, submitted, digest)
  WHERE digest IS NOT NULL;

-- The rate limits: one row per admitted post, per form and client key (16
-- bytes: an IPv4 address, or an IPv6 address's first 64 bits). Rows older
-- than the longest window are removed by the check itself.
CREATE TABLE postvane_rate (
  form text NOT NULL,
  client bytea NOT NULL,
  stamp timestamptz NOT NULL
);
CREATE INDEX postvane_rate_client ON postvane_rate (form, client, stamp);
CREATE INDEX postvane_rate_stamp ON postvane_rate (form, stamp);

-- The challenges already posted, until they expire (removed by the check).
CREATE TABLE postvane_used (
  form text NOT NULL,
  id bytea NOT NULL,
  expires timestamptz NOT NULL,
  client bytea NOT NULL,
  PRIMARY KEY (form, id)
);
CREATE INDEX postvane_used_expires ON postvane_used (form, expires);
CREATE INDEX postvane_used_client ON postvane_used (form, client);

-- The key that signs a form's challenges: made by whichever machine comes
-- first, then read by all.
CREATE TABLE postvane_key (
  form text PRIMARY KEY,
  key bytea NOT NULL CHECK (length(key) = 32),
  created timestamptz NOT NULL DEFAULT now()
);

-- What waits to be delivered. kind 'mail': envelope is the sender and then
-- each recipient, data the message as it goes on the wire; 'webhook':
-- envelope is the URL, data the body. A flush takes a due row FOR UPDATE
-- SKIP LOCKED and keeps its transaction open while it delivers, so no two
-- flushes hold one row and a flush that dies leaves it to the next.
-- tries, next_try and last_reason follow the file queue's rules; a row
-- given up on stays, dead, for the owner to read.
CREATE TABLE postvane_queue (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  form text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('mail', 'webhook')),
  envelope text[] NOT NULL,
  data bytea NOT NULL,
  address bytea,
  created timestamptz NOT NULL DEFAULT now(),
  tries integer NOT NULL DEFAULT 0,
  next_try timestamptz NOT NULL DEFAULT now(),
  last_reason text NOT NULL DEFAULT '',
  dead boolean NOT NULL DEFAULT false
);
CREATE INDEX postvane_queue_due ON postvane_queue (form, kind, next_try) WHERE NOT dead;
CREATE INDEX postvane_queue_address ON postvane_queue (form, address) WHERE address IS NOT NULL;

-- Confirmations sent per recipient address and day (UTC).
CREATE TABLE postvane_confirm (
  form text NOT NULL,
  address bytea NOT NULL,
  day date NOT NULL,
  sent integer NOT NULL,
  PRIMARY KEY (form, address, day)
);
CREATE INDEX postvane_confirm_day ON postvane_confirm (form, day);

-- One row per form and check, locked by the check while it counts, so
-- that checks of one form from many machines take turns and count exactly.
CREATE TABLE postvane_locks (
  form text NOT NULL,
  what text NOT NULL,
  PRIMARY KEY (form, what)
);

-- postvane_take_lock - lock the row of (form, what) to the end of the
-- transaction, made when missing.
CREATE FUNCTION postvane_take_lock(p_form text, p_what text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM 1 FROM postvane_locks l WHERE l.form = p_form AND l.what = p_what FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO postvane_locks (form, what) VALUES (p_form, p_what) ON CONFLICT DO NOTHING;
    PERFORM 1 FROM postvane_locks l WHERE l.form = p_form AND l.what = p_what FOR UPDATE;
  END IF;
END $$;

-- postvane_rate_check - admit one post of client to form under the limits
-- "at most per_n in any per_s seconds" (per client) and "total_n in
-- total_s" (all clients); a limit with n 0 is off. A post counts while
-- now - s < its time. Both limits are checked before either counts, so a
-- refused post counts nowhere. Over a limit: admitted false, retry_after
-- the seconds (at least 1) until one would be admitted, which 1 (per
-- client) or 2 (total). p_now null: the server's clock.
-- Each statement of a PL/pgSQL function sees what was committed before it
-- started, so the counts made after the lock see every post admitted
-- before it, from any machine.
CREATE FUNCTION postvane_rate_check(p_form text, p_client bytea, p_per_n integer, p_per_s bigint,
                                    p_total_n integer, p_total_s bigint, p_now double precision)
RETURNS TABLE (admitted boolean, retry_after bigint, which integer)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz;
  span bigint := 0;
  per_in bigint := 0;
  total_in bigint := 0;
  wait double precision := 0;
  w double precision;
BEGIN
  PERFORM postvane_take_lock(p_form, 'rate');
  t := coalesce(to_timestamp(p_now), clock_timestamp());
  IF p_per_n > 0 THEN span := p_per_s; END IF;
  IF p_total_n > 0 AND p_total_s > span THEN span := p_total_s; END IF;
  DELETE FROM postvane_rate r WHERE r.form = p_form AND r.stamp <= t - make_interval(secs => span);
  IF p_per_n > 0 THEN
    SELECT count(*) INTO per_in FROM postvane_rate r
     WHERE r.form = p_form AND r.client = p_client AND r.stamp > t - make_interval(secs => p_per_s);
    IF per_in >= p_per_n THEN
      -- the p_per_n-th newest: when it leaves the window one more fits
      SELECT extract(epoch FROM r.stamp + make_interval(secs => p_per_s) - t) INTO w FROM postvane_rate r
       WHERE r.form = p_form AND r.client = p_client AND r.stamp > t - make_interval(secs => p_per_s)
       ORDER BY r.stamp DESC OFFSET p_per_n - 1 LIMIT 1;
      wait := greatest(wait, w);
    END IF;
  END IF;
  IF p_total_n > 0 THEN
    SELECT count(*) INTO total_in FROM postvane_rate r
     WHERE r.form = p_form AND r.stamp > t - make_interval(secs => p_total_s);
    IF total_in >= p_total_n THEN
      SELECT extract(epoch FROM r.stamp + make_interval(secs => p_total_s) - t) INTO w FROM postvane_rate r
       WHERE r.form = p_form AND r.stamp > t - make_interval(secs => p_total_s)
       ORDER BY r.stamp DESC OFFSET p_total_n - 1 LIMIT 1;
      wait := greatest(wait, w);
    END IF;
  END IF;
  IF (p_per_n > 0 AND per_in >= p_per_n) OR (p_total_n > 0 AND total_in >= p_total_n) THEN
    RETURN QUERY SELECT false, greatest(1, ceil(wait))::bigint,
                        CASE WHEN p_per_n > 0 AND per_in >= p_per_n THEN 1 ELSE 2 END;
    RETURN;
  END IF;
  INSERT INTO postvane_rate (form, client, stamp) VALUES (p_form, p_client, t);
  RETURN QUERY SELECT true, 0::bigint, 0;
END $$;

-- postvane_use - record the challenge p_id of client as used until
-- p_expires (seconds since 1970). 0 recorded; 1 used before and not
-- expired (a replay); 2 the client already holds p_per_client live
-- entries; 3 the form holds p_max_live live entries (either cap 0: none).
-- Expired entries are removed first, so only live ones count. The client's
-- cap comes before the form's, so one client filling the list is refused
-- while others still get in.
CREATE FUNCTION postvane_use(p_form text, p_id bytea, p_expires double precision, p_client bytea,
                             p_max_live integer, p_per_client integer, p_now double precision)
RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz;
  n bigint;
BEGIN
  PERFORM postvane_take_lock(p_form, 'used');
  t := coalesce(to_timestamp(p_now), clock_timestamp());
  DELETE FROM postvane_used u WHERE u.form = p_form AND u.expires <= t;
  PERFORM 1 FROM postvane_used u WHERE u.form = p_form AND u.id = p_id;
  IF FOUND THEN RETURN 1; END IF;
  IF p_per_client > 0 THEN
    SELECT count(*) INTO n FROM postvane_used u WHERE u.form = p_form AND u.client = p_client;
    IF n >= p_per_client THEN RETURN 2; END IF;
  END IF;
  IF p_max_live > 0 THEN
    SELECT count(*) INTO n FROM postvane_used u WHERE u.form = p_form;
    IF n >= p_max_live THEN RETURN 3; END IF;
  END IF;
  INSERT INTO postvane_used (form, id, expires, client) VALUES (p_form, p_id, to_timestamp(p_expires), p_client);
  RETURN 0;
END $$;

INSERT INTO postvane_schema (version) VALUES (1);

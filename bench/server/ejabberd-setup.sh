#!/usr/bin/env bash
# Lays out a private ejabberd (Debian's package) for the comparison of the
# server benchmark: its configuration, SQLite database, spool and logs under
# DIR/ejabberd, nothing outside it.
#
#   ejabberd-setup.sh DIR PORT DOMAIN USERS CONTACTS SCRAM DIST_PORT
#
# USERS has one account id a line (the account is "u<ID>@DOMAIN"); CONTACTS
# has two ids a line, each the other's contact (a roster item on both sides,
# subscription "both"). SCRAM is "SALT:ITERATIONS:STORED_KEY:SERVER_KEY", the
# SCRAM-SHA-1 credentials of the benchmark's password with salt and keys in
# base64, as ejabberd keeps them with auth_password_format scram (Debian's
# default); the benchmark computes them once, the same for every account.
# DIST_PORT is a free port for the Erlang VM's distribution, which then needs
# no epmd.
#
# The server: client connections on 127.0.0.1:PORT only, no TLS, SASL PLAIN
# only on the wire (as the load generator speaks it: checked against the
# stored SCRAM keys, one PBKDF2 a login), no shaper and no limit on sessions,
# the SQLite backend for accounts and rosters (roster versioning on, as the
# client's cached roster needs), no offline storage, no stream management, no
# server-to-server, no HTTP, a listen backlog of 4,096. It runs as the
# package's user, so DIR/ejabberd belongs to that user and every directory
# above DIR that is ours gets search permission for others (nothing more).
set -euo pipefail

if [ $# -ne 7 ]; then
  echo "usage: $0 DIR PORT DOMAIN USERS CONTACTS SCRAM DIST_PORT" >&2
  exit 2
fi
dir=$1 port=$2 domain=$3 users=$4 contacts=$5 scram=$6 dist_port=$7
IFS=: read -r salt iterations stored_key server_key <<<"$scram"
case $salt$stored_key$server_key in
  *[!A-Za-z0-9+/=]*) echo "$0: SCRAM must be SALT:ITERATIONS:STORED:SERVER in base64" >&2; exit 2 ;;
esac
case $iterations$port$dist_port in
  *[!0-9]*) echo "$0: ITERATIONS, PORT and DIST_PORT must be numbers" >&2; exit 2 ;;
esac
case $domain in
  *[!a-z0-9.]*) echo "$0: the domain must be lower-case letters, digits and dots" >&2; exit 2 ;;
esac
schema=/usr/share/ejabberd/sql/lite.sql
[ -r "$schema" ] || { echo "$0: $schema is missing (is ejabberd installed?)" >&2; exit 1; }
user=ejabberd
getent passwd "$user" >/dev/null || { echo "$0: no user $user (is ejabberd installed?)" >&2; exit 1; }

home="$dir/ejabberd"
mkdir -p "$home/spool" "$home/logs"

# The VM runs as $user: it must reach $home through our directories.
d=$(cd "$dir" && pwd)
while [ "$d" != / ]; do
  if [ -O "$d" ]; then chmod o+x "$d"; fi
  d=$(dirname "$d")
done

cat >"$home/ejabberd.yml" <<EOF
# Written by ejabberd-setup.sh for the server benchmark.
hosts:
  - "$domain"
loglevel: warning
log_rotate_count: 0
listen:
  -
    port: $port
    ip: "127.0.0.1"
    module: ejabberd_c2s
    max_stanza_size: 262144
    # As for prosody: the system's backlog rather than a short one, which
    # drops connections when hundreds log in at once.
    backlog: 4096
    shaper: none
    access: c2s
    starttls: false
    starttls_required: false
auth_method: sql
auth_password_format: scram
sql_type: sqlite
sql_database: "$home/ejabberd.db"
default_db: sql
new_sql_schema: false
disable_sasl_mechanisms:
  - "SCRAM-SHA-1"
  - "SCRAM-SHA-1-PLUS"
  - "SCRAM-SHA-256"
  - "SCRAM-SHA-256-PLUS"
  - "SCRAM-SHA-512"
  - "SCRAM-SHA-512-PLUS"
  - "DIGEST-MD5"
  - "X-OAUTH2"
access_rules:
  c2s:
    allow: all
shaper_rules:
  c2s_shaper: none
  max_user_sessions: infinity
modules:
  mod_disco: {}
  mod_roster:
    versioning: true
EOF

# The launcher's settings: the distribution on its own port without epmd, a
# cookie given on the command line (no cookie file in the user's home), the
# pid file in $home.
cat >"$home/ejabberdctl.cfg" <<EOF
ERL_DIST_PORT=$dist_port
INET_DIST_INTERFACE=127.0.0.1
ERL_OPTIONS="-env ERL_CRASH_DUMP_BYTES 0 -setcookie vexa-bench"
EJABBERD_PID_PATH=$home/ejabberd.pid
EJABBERD_BYPASS_WARNINGS=true
EOF
cat >"$home/inetrc" <<'EOF'
{lookup,["file","native"]}.
{host,{127,0,0,1}, ["localhost"]}.
{file, resolv, "/etc/resolv.conf"}.
EOF

# The database: ejabberd's own schema, then every account with the SCRAM
# keys and every roster item, in one transaction.
{
  cat "$schema"
  echo "BEGIN;"
  awk -v s="$salt" -v i="$iterations" -v k="$stored_key" -v v="$server_key" '
    NF >= 1 {
      printf "INSERT INTO users (username, password, serverkey, salt, iterationcount) " \
             "VALUES (%su%s%s, %s%s%s, %s%s%s, %s%s%s, %s);\n",
             "\047", $1, "\047", "\047", k, "\047", "\047", v, "\047", "\047", s, "\047", i
    }' "$users"
  awk -v domain="$domain" '
    function item(owner, peer) {
      printf "INSERT INTO rosterusers (username, jid, nick, subscription, ask, askmessage, " \
             "server, subscribe, type) VALUES (\047u%s\047, \047u%s@%s\047, \047u%s\047, " \
             "\047B\047, \047N\047, \047\047, \047N\047, \047\047, \047item\047);\n",
             owner, peer, domain, peer
    }
    NF >= 2 { item($1, $2); item($2, $1) }' "$contacts"
  echo "COMMIT;"
} | sqlite3 "$home/ejabberd.db"

chown -R "$user:$user" "$home"

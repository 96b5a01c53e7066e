#!/usr/bin/env bash
# Lays out a private XMPP server for the comparison of the server benchmark:
# a prosody configuration and its data under DIR, nothing outside it.
#
#   prosody-setup.sh DIR PORT DOMAIN USERS CONTACTS PASSWORD_FILE [AUTH]
#
# USERS has one account id a line (the account is "u<ID>@DOMAIN"); CONTACTS
# has two ids a line, each the other's contact (a roster entry on both sides,
# subscription "both"). Every account gets the first line of PASSWORD_FILE.
# AUTH is "plain" (the default: the passwords kept in the clear,
# internal_plain) or "hashed:SALT:ITERATIONS:STORED_KEY:SERVER_KEY" (the
# SCRAM-SHA-1 credentials of that password, the keys in hex, as
# internal_hashed, Debian's default, keeps them; the benchmark computes them
# once, the same for every account).
#
# The accounts and rosters are written straight into prosody's "internal"
# file storage, in its documented layout: DATA/HOST/STORE/USER.dat, each a
# Lua chunk `return { ... };`, with the host and user names escaped as the
# storage does (every byte that is not a letter or a digit as %xx). Prosody
# reads them as it would have written them; provisioning 15,000 accounts
# through prosodyctl would take an hour.
#
# The server: client connections on 127.0.0.1:PORT only, no TLS, SASL PLAIN
# (checked against the clear or the hashed password), no rate limits (the
# limits module is not loaded), no server-to-server, no offline storage, no
# stream management, TCP_NODELAY; as the current user, with its pid and log file in DIR.
set -euo pipefail

if [ $# -ne 6 ] && [ $# -ne 7 ]; then
  echo "usage: $0 DIR PORT DOMAIN USERS CONTACTS PASSWORD_FILE [AUTH]" >&2
  exit 2
fi
dir=$1 port=$2 domain=$3 users=$4 contacts=$5 password_file=$6 auth=${7:-plain}
password=$(head -n 1 "$password_file")
case $password in
  *[!A-Za-z0-9_.-]*) echo "$0: the password must be letters, digits, _ . or -" >&2; exit 2 ;;
esac
case $domain in
  *[!a-z0-9.]*) echo "$0: the domain must be lower-case letters, digits and dots" >&2; exit 2 ;;
esac

case $auth in
  plain) provider=internal_plain ;;
  hashed:*)
    provider=internal_hashed
    IFS=: read -r _ salt iterations stored_key server_key <<<"$auth"
    case $salt$iterations$stored_key$server_key in
      *[!A-Za-z0-9_.-]*) echo "$0: AUTH must be hashed:SALT:ITERATIONS:STORED:SERVER" >&2; exit 2 ;;
    esac
    ;;
  *) echo "$0: AUTH must be plain or hashed:..." >&2; exit 2 ;;
esac

# The storage's escape of the host name: here only the dots need it.
host=${domain//./%2e}
data="$dir/data"
mkdir -p "$data/$host/accounts" "$data/$host/roster"

cat >"$dir/prosody.cfg.lua" <<EOF
-- Written by prosody-setup.sh for the server benchmark.
-- As root (a container, CI) prosody will not start without this.
run_as_root = true
pidfile = "$dir/prosody.pid"
data_path = "$data"
log = { { levels = { min = "warn" }, to = "file", filename = "$dir/prosody.log" } }
modules_enabled = { "roster", "saslauth", "disco", "presence", "message", "iq" }
modules_disabled = { "s2s", "s2s_auth_certs", "offline", "tls" }
authentication = "$provider"
storage = "internal"
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
-- PLAIN only: the password goes as it is, over loopback.
disable_sasl_mechanisms = { "SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS", "DIGEST-MD5" }
c2s_ports = { $port }
c2s_interfaces = { "127.0.0.1" }
s2s_ports = { }
http_ports = { }
https_ports = { }
network_backend = "epoll"
-- Tuned as the messenger's server is: small writes go out at once (no
-- Nagle), a write is tried as soon as it is queued, and the listen backlog
-- is the system's (Asio's default) rather than 128, which drops connections
-- when hundreds log in at once.
network_settings = { nagle = false; opportunistic_writes = true; tcp_backlog = 4096 }
gc = { mode = "incremental" }

VirtualHost "$domain"
EOF

# Accounts: return { ["password"] = "..."; }; or, hashed,
# return { ["salt"] = ...; ["iteration_count"] = ...; ["stored_key"] = ...;
# ["server_key"] = ...; };
# (awk -v turns the \n and \t below into line ends and tabs.)
if [ "$provider" = internal_plain ]; then
  record='return {\n\t["password"] = "'$password'";\n};'
else
  record='return {\n\t["salt"] = "'$salt'";\n\t["iteration_count"] = '$iterations';\n'
  record+='\t["stored_key"] = "'$stored_key'";\n\t["server_key"] = "'$server_key'";\n};'
fi
awk -v dir="$data/$host/accounts" -v record="$record" '
  NF >= 1 {
    f = dir "/u" $1 ".dat"
    print record > f
    close(f)
  }' "$users"

# Rosters: each contact on both sides, grouped by owner, then one file each:
# return { [false] = { version, pending }; ["jid"] = { subscription, groups, name }; };
awk '{ print $1 "\t" $2; print $2 "\t" $1 }' "$contacts" | sort -n -k1,1 -k2,2 |
  awk -F '\t' -v dir="$data/$host/roster" -v domain="$domain" '
    function finish() {
      if (f != "") { printf "};\n" > f; close(f) }
    }
    $1 != owner {
      finish()
      owner = $1
      f = dir "/u" owner ".dat"
      printf "return {\n\t[false] = {\n\t\t[\"version\"] = 1;\n\t\t[\"pending\"] = {};\n\t};\n" > f
    }
    {
      printf "\t[\"u%s@%s\"] = {\n\t\t[\"subscription\"] = \"both\";\n\t\t[\"groups\"] = {};\n\t\t[\"name\"] = \"u%s\";\n\t};\n", $2, domain, $2 > f
    }
    END { finish() }'

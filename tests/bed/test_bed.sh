#!/usr/bin/env bash
# test_bed.sh - proves the test bed: runs inside tests/bed/bed and checks with
# dig that the servers and the responder answer as tests/bed/README.md says.
#
#   tests/bed/bed run -- tests/bed/test_bed.sh servers
#   tests/bed/bed run -- tests/bed/test_bed.sh responder    (OVRA_RESPONDER set)
#   tests/bed/bed run --no-servers -- tests/bed/test_bed.sh no-servers
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

NSD=${OVRA_BED_NSD:-127.0.0.2}
UNBOUND=${OVRA_BED_UNBOUND:-127.0.0.3}

# q SERVER ARGS...: dig with a short, single try.
q() {
  local server=$1
  shift
  dig @"$server" +time=2 +tries=1 "$@" 2>&1
}

# has TEXT REGEX: TEXT has a line matching REGEX.
has() { grep -Eq -- "$2" <<<"$1"; }
hasnt() { ! grep -Eq -- "$2" <<<"$1"; }
sorted() { sort <<<"$1"; }

servers() {
  local out

  out=$(q "$NSD" host1.ovra.test A)
  check "NSD answers host1 A" has "$out" $'^host1\\.ovra\\.test\\.\t+3600\tIN\tA\t192\\.0\\.2\\.1$'
  check "NSD sets AA" has "$out" '^;; flags: qr aa'
  check "NSD leaves RA clear" hasnt "$out" '^;; flags:.* ra'

  out=$(q "$UNBOUND" host1.ovra.test A)
  check "Unbound answers host1 A" has "$out" $'^host1\\.ovra\\.test\\.\t.*\tA\t192\\.0\\.2\\.1$'
  check "Unbound sets RA" has "$out" '^;; flags: qr rd ra;'

  check_eq "private resolv.conf leads dig to Unbound" "192.0.2.1" "$(dig +time=2 +tries=1 +short host1.ovra.test)"
  check "nothing off the machine is routable" bash -c '! ip route get 192.0.2.1 >/dev/null 2>&1'

  check_eq "multi A in zone order" $'192.0.2.10\n192.0.2.11\n192.0.2.12' "$(q "$NSD" +short multi.ovra.test A)"
  check_eq "dual AAAA via Unbound" $'2001:db8::20\n2001:db8::21' "$(q "$UNBOUND" +short dual.ovra.test AAAA)"
  check_eq "v6only AAAA" $'2001:db8::1\n2001:db8::2' "$(q "$NSD" +short v6only.ovra.test AAAA)"

  out=$(q "$NSD" big.ovra.test A +noedns +ignore)
  check "NSD: big over UDP without EDNS has TC" has "$out" '^;; flags: qr aa tc'
  check "NSD: big over UDP without EDNS has no answer" has "$out" 'ANSWER: 0,'
  out=$(q "$UNBOUND" big.ovra.test A +noedns +ignore)
  check "Unbound: big over UDP without EDNS has TC" has "$out" '^;; flags: qr tc rd ra'
  check "Unbound: big over UDP without EDNS has no answer" has "$out" 'ANSWER: 0,'
  out=$(q "$NSD" big.ovra.test A +tcp)
  check "NSD: big over TCP has all 60" has "$out" 'ANSWER: 60,'
  out=$(q "$UNBOUND" big.ovra.test A +tcp +noedns)
  check "Unbound: big over TCP has all 60" has "$out" 'ANSWER: 60,'

  out=$(q "$NSD" nonexistent.ovra.test A)
  check "NSD: NXDOMAIN" has "$out" 'status: NXDOMAIN'
  check "NSD: NXDOMAIN carries the SOA" has "$out" $'^ovra\\.test\\.\t+300\tIN\tSOA\t'
  out=$(q "$UNBOUND" nonexistent.ovra.test A)
  check "Unbound: NXDOMAIN" has "$out" 'status: NXDOMAIN'

  out=$(q "$NSD" host1.ovra.test AAAA)
  check "NSD: NODATA is NOERROR" has "$out" 'status: NOERROR'
  check "NSD: NODATA has no answer" has "$out" 'ANSWER: 0, AUTHORITY: 1,'
  out=$(q "$UNBOUND" ent.ovra.test A)
  check "Unbound: empty non-terminal is NODATA" has "$out" 'status: NOERROR.*'
  check "Unbound: empty non-terminal has no answer" has "$out" 'ANSWER: 0,'

  out=$(q "$NSD" www.deleg.ovra.test A +norecurse)
  check "NSD: referral is NOERROR" has "$out" 'status: NOERROR'
  check "NSD: referral has AA clear" has "$out" '^;; flags: qr;'
  check "NSD: referral has no answer" has "$out" 'ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 2'
  check "NSD: referral names the child's server" has "$out" $'^deleg\\.ovra\\.test\\.\t+3600\tIN\tNS\tns\\.deleg\\.ovra\\.test\\.$'
  check "NSD: referral carries glue" has "$out" $'^ns\\.deleg\\.ovra\\.test\\.\t+3600\tIN\tA\t127\\.0\\.0\\.4$'
  check_eq "Unbound follows the delegation" "192.0.2.60" "$(q "$UNBOUND" +short www.deleg.ovra.test A)"

  check_eq "PTR 192.0.2.1" "host1.ovra.test." "$(q "$NSD" +short -x 192.0.2.1)"
  check_eq "PTR 192.0.2.32 (inconsistent)" "mismatch.ovra.test." "$(q "$UNBOUND" +short -x 192.0.2.32)"
  check_eq "PTR 192.0.2.40 (target missing)" "missing.ovra.test." "$(q "$NSD" +short -x 192.0.2.40)"
  check "missing.ovra.test does not exist" has "$(q "$NSD" missing.ovra.test A)" 'status: NXDOMAIN'
  check_eq "PTR 2001:db8::1" "v6only.ovra.test." "$(q "$UNBOUND" +short -x 2001:db8::1)"
  check_eq "PTR 2001:db8::99 (inconsistent)" "host1.ovra.test." "$(q "$NSD" +short -x 2001:db8::99)"
  check_eq "PTR through a CNAME" $'70.sub64.2.0.192.in-addr.arpa.\nhost70.ovra.test.' "$(q "$UNBOUND" +short -x 192.0.2.70)"

  check_eq "CNAME chain via Unbound" $'chain2.ovra.test.\ndual.ovra.test.\n192.0.2.20\n192.0.2.21' \
    "$(q "$UNBOUND" +short chain1.ovra.test A)"
  check_eq "CNAME from NSD alone" "host1.ovra.test." "$(q "$NSD" +short alias.ovra.test A | head -1)"

  out=$(q "$NSD" mail.ovra.test MX)
  check_eq "MX set" $'10 mx1.ovra.test.\n20 mx2.ovra.test.\n20 mx3.ovra.test.\n30 mx.elsewhere.example.' \
    "$(q "$NSD" +short mail.ovra.test MX)"
  check "MX additional has mx1's A" has "$out" $'^mx1\\.ovra\\.test\\.\t+3600\tIN\tA\t192\\.0\\.2\\.25$'
  check "MX additional has mx3's AAAA" has "$out" $'^mx3\\.ovra\\.test\\.\t+3600\tIN\tAAAA\t2001:db8::27$'

  check_eq "TXT strings" $'"hello world" "" "quote\\"d" "back\\\\slash" "semi;colon" "tab\\009here" "high\\255"\n"second record"' \
    "$(sorted "$(q "$NSD" +short txt.ovra.test TXT)")"
  check_eq "HINFO" '"x86_64" "Debian GNU/Linux"' "$(q "$NSD" +short hinfo.ovra.test HINFO)"
  check_eq "RP" "hostmaster.ovra.test. rptxt.ovra.test." "$(q "$NSD" +short rp.ovra.test RP)"
  check_eq "SRV set" $'10 60 389 srv1.ovra.test.\n10 20 389 srv2.ovra.test.\n20 0 3268 srv3.ovra.test.' \
    "$(q "$UNBOUND" +short _ldap._tcp.ovra.test SRV)"
  check_eq "unknown type" '\# 4 DEADBEEF' "$(q "$NSD" +short unknown.ovra.test TYPE65280)"
  check_eq "SSHFP" "1 1 0123456789ABCDEF0123456789ABCDEF01234567" "$(q "$NSD" +short sshfp.ovra.test SSHFP)"
  check_eq "wildcard" "192.0.2.90" "$(q "$UNBOUND" +short anything.wild.ovra.test A)"
  check "SOA" has "$(q "$NSD" +short ovra.test SOA)" '^ns1\.ovra\.test\. hostmaster\.ovra\.test\. 2024010101 7200 3600 1209600 300$'

  out=$(q "$UNBOUND" example.com A)
  check "Unbound refuses names outside the bed" has "$out" 'status: REFUSED'
}

responder() {
  local script=$OVRA_BED_DIR/r1.script out
  cat >"$script" <<'EOF'
match answer.test A
  answer @ 300 A 192.0.2.7
  answer answer.test. 300 A 192.0.2.8
match drop.test A
  drop
match wrongid.test A
  wrong-id
match split.test A tcp
  answer @ 60 A 192.0.2.9
  split 1,2,14 pause=50
match tc.test A udp
  flags +TC
match tc.test A tcp
  answer @ 60 A 192.0.2.10
match nth.test A nth=1
  rcode SERVFAIL
match nth.test A
  answer @ 60 A 192.0.2.11
match reset.test A tcp
  reset
match malformed.test A
  raw ID 8180 0001 0001 0000 0000 Q c00c 0001 0001 00000e10 0004 c000
match *  *
  rcode NXDOMAIN
  authority test. 60 SOA ns.test. host.test. 1 2 3 4 5
EOF
  responder_start r1 127.0.0.5 "$script" 127.0.0.6 || { check "responder starts" false; return; }

  out=$(q 127.0.0.5 answer.test A)
  check_eq "scripted answer" $'192.0.2.7\n192.0.2.8' "$(q 127.0.0.5 +short answer.test A)"
  check "scripted answer has AA" has "$out" '^;; flags: qr aa rd;'

  out=$(q 127.0.0.5 drop.test A +time=1)
  check "dropped query times out" has "$out" 'timed out'

  out=$(q 127.0.0.5 wrongid.test A +time=1)
  check "wrong id is noticed" has "$out" 'ID mismatch'

  check_eq "TCP reply split in pieces (length prefix too)" "192.0.2.9" "$(q 127.0.0.5 +short +tcp split.test A)"

  out=$(q 127.0.0.5 tc.test A)
  check "TC over UDP, then the TCP answer" has "$out" $'^tc\\.test\\.\t+60\tIN\tA\t192\\.0\\.2\\.10$'

  check "first nth.test query gets SERVFAIL" has "$(q 127.0.0.5 nth.test A)" 'status: SERVFAIL'
  check_eq "second nth.test query is answered" "192.0.2.11" "$(q 127.0.0.5 +short nth.test A)"

  check "TCP reset" has "$(q 127.0.0.5 +tcp reset.test A)" 'connection reset'
  check "malformed reply" has "$(q 127.0.0.5 malformed.test A)" 'malformed'
  check "no rule: NXDOMAIN" has "$(q 127.0.0.5 other.test A)" 'status: NXDOMAIN'

  out=$(responder_log r1)
  check_eq "log: one UDP query for drop.test" 1 "$(grep -c '^query udp 127\.0\.0\.1:[0-9]* id=[0-9]* drop\.test\. A rule=' <<<"$out")"
  check_eq "log: tc.test by UDP then by TCP" $'udp\ntcp' "$(awk '$1 == "query" && $5 == "tc.test." { print $2 }' <<<"$out")"
  check_eq "log: nth.test rules in order (rule = line of its match)" \
    "$(grep -n '^match nth\.test' "$script" | sed 's/:.*//; s/^/rule=/')" \
    "$(awk '$5 == "nth.test." { print $7 }' <<<"$out")"

  # A new script takes effect on SIGHUP.
  printf 'match answer.test A\n  answer @ 60 A 192.0.2.99\n' >"$script"
  kill -HUP "${bed_responders[r1]}"
  local i
  for ((i = 0; i < 100; i++)); do
    grep -qx reload "$OVRA_BED_DIR/r1.log" && break
    sleep 0.02
  done
  check_eq "script reloaded on SIGHUP" "192.0.2.99" "$(q 127.0.0.5 +short answer.test A)"

  responder_stop r1
  check "responder exits on SIGTERM" has "$(q 127.0.0.5 answer.test A +time=1)" 'connection refused|timed out'
}

no_servers() {
  check_eq "private resolv.conf" "nameserver 127.0.0.3" "$(cat /etc/resolv.conf)"
  check "no server on 127.0.0.2" has "$(q 127.0.0.2 host1.ovra.test A +time=1)" 'connection refused|timed out'
  check "no server addresses in the environment" test -z "${OVRA_BED_NSD:-}"
  check "scratch directory exists" test -d "$OVRA_BED_DIR"
  check "loopback is up" has "$(ip -br link show lo)" 'UP|UNKNOWN'
}

case ${1:-} in
  servers) servers ;;
  responder) responder ;;
  no-servers) no_servers ;;
  *) echo "usage: $0 servers|responder|no-servers" >&2; exit 2 ;;
esac
finish
